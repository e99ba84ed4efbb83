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
  // Inflated bytes one stream may give; the compiled-in archive inflates to 8.6 MB, and a small
  // file that inflates to gigabytes is refused instead of filling memory.
  static constexpr uint64_t kMaxInflated = uint64_t(256) << 20;

  static nuvela::Result<GzipReader> open(std::span<const uint8_t> compressed);

  // Fills as much of out as the stream gives; 0 only at the end of the stream.
  nuvela::Result<size_t> read(std::span<uint8_t> out);
  // Fills all of out, or fails with "unexpected end of archive data".
  nuvela::Status read_exact(std::span<uint8_t> out);
  // Reads to the end of the stream, so that zlib checks the trailer (CRC-32 and length) of all
  // the data; fails when the stream is cut short or the trailer does not match.
  nuvela::Status finish();

 private:
  struct Inflater;
  struct InflaterDeleter {
    void operator()(Inflater* inflater) const;
  };
  explicit GzipReader(std::unique_ptr<Inflater, InflaterDeleter> inflater);

  std::unique_ptr<Inflater, InflaterDeleter> inflater_;
};

}  // namespace murcore
