#pragma once
// Streaming gzip decompression of bytes held in memory: the inflated data is handed out piece
// by piece and never held whole.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/core/error.h"

namespace murcore {

class GzipReader {
 public:
  static nuvela::Result<GzipReader> open(std::span<const uint8_t> compressed);

  // Fills as much of out as the stream gives; 0 only at the end of the stream.
  nuvela::Result<size_t> read(std::span<uint8_t> out);
  // Fills all of out, or fails with "unexpected end of archive data".
  nuvela::Status read_exact(std::span<uint8_t> out);

 private:
  struct Inflater;
  struct InflaterDeleter {
    void operator()(Inflater* inflater) const;
  };
  explicit GzipReader(std::unique_ptr<Inflater, InflaterDeleter> inflater);

  std::unique_ptr<Inflater, InflaterDeleter> inflater_;
};

}  // namespace murcore
