#pragma once
// POSIX tar (ustar with PAX extended headers) read from a gzip stream, member by member.
// Extended headers are applied to the member that follows them and are not given as members.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "murcore/src/inference/gzip_reader.h"
#include "platform/core/error.h"

namespace murcore {

struct TarMember {
  std::string path;  // raw bytes of the path; not checked to be text
  uint64_t size = 0;
};

class TarReader {
 public:
  explicit TarReader(GzipReader& stream) : stream_(stream) {}

  // The next member's header, after skipping whatever remains of the previous member; nullopt
  // at the end-of-archive block or when the data ends exactly between members.
  nuvela::Result<std::optional<TarMember>> next();
  // Reads the rest of the current member's contents and appends them to out.
  nuvela::Status read_contents(std::vector<uint8_t>& out);

 private:
  nuvela::Status skip_rest();

  GzipReader& stream_;
  uint64_t unread_ = 0;   // contents of the current member not yet read
  uint64_t padding_ = 0;  // zero bytes up to the next 512-byte block
};

}  // namespace murcore
