#pragma once
// A whole file mapped read-only into memory for as long as the object lives.
#include <cstdint>
#include <filesystem>
#include <span>

#include "platform/core/error.h"

namespace nuvela::voicelock {

class MappedFile {
 public:
  // Errors name the path and the system's reason; a file that is not a regular file is refused.
  static Result<MappedFile> open(const std::filesystem::path& path);

  MappedFile(MappedFile&& o) noexcept : data_(o.data_), size_(o.size_) { o.data_ = nullptr; o.size_ = 0; }
  MappedFile& operator=(MappedFile&& o) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::span<const uint8_t> bytes() const { return {static_cast<const uint8_t*>(data_), size_}; }

 private:
  MappedFile() = default;
  void* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace nuvela::voicelock
