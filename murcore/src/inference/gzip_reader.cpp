/*
 * Inflates a gzip stream held in memory on demand, as far as each caller's buffer reaches. open
 * sets up the zlib state, read does the work and keeps its place in the Inflater between calls,
 * and read_exact and finish are built on read. Calling finish after the last wanted read carries
 * the stream on to its trailer. The compressed bytes are not copied, so they must outlive the
 * reader.
 */
#include "murcore/src/inference/gzip_reader.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <limits>
#include <string>

namespace murcore {

using nuvela::Error;
using nuvela::Result;
using nuvela::Status;

// Kept on the heap because zlib's internal state points back to its z_stream, which must therefore
// stay put when the GzipReader is moved.
struct GzipReader::Inflater {
  z_stream stream{};
  std::span<const uint8_t> remaining;
  uint64_t inflated = 0;
  bool finished = false;
};

void GzipReader::InflaterDeleter::operator()(Inflater* inflater) const {
  inflateEnd(&inflater->stream);
  delete inflater;
}

GzipReader::GzipReader(std::unique_ptr<Inflater, InflaterDeleter> inflater)
    : inflater_(std::move(inflater)) {}

Result<GzipReader> GzipReader::open(std::span<const uint8_t> compressed) {
  auto* raw = new Inflater;
  raw->remaining = compressed;
  // 16 + window bits: gzip wrapper only, header and CRC-32 trailer checked by zlib.
  if (int rc = inflateInit2(&raw->stream, 16 + MAX_WBITS); rc != Z_OK) {
    // After a failed inflateInit2 there is no zlib state to end, so the struct is deleted
    // directly, without the deleter.
    delete raw;
    return Error("could not start gzip decompression (zlib error " + std::to_string(rc) + ")");
  }
  return GzipReader(std::unique_ptr<Inflater, InflaterDeleter>(raw));
}

Result<size_t> GzipReader::read(std::span<uint8_t> out) {
  Inflater& z = *inflater_;
  size_t produced = 0;
  while (produced < out.size() && !z.finished) {
    // zlib counts in 32 bits; feed and drain in pieces it can count.
    constexpr size_t kPiece = std::numeric_limits<uInt>::max();
    const size_t in_now = std::min(z.remaining.size(), kPiece);
    const size_t out_now = std::min(out.size() - produced, kPiece);
    z.stream.next_in = const_cast<Bytef*>(z.remaining.data());
    z.stream.avail_in = uInt(in_now);
    z.stream.next_out = out.data() + produced;
    z.stream.avail_out = uInt(out_now);

    const int rc = inflate(&z.stream, Z_NO_FLUSH);
    const size_t consumed = in_now - z.stream.avail_in;
    const size_t written = out_now - z.stream.avail_out;
    z.remaining = z.remaining.subspan(consumed);
    produced += written;
    z.inflated += written;
    // The count runs across calls, so many small reads meet the same limit as one large one.
    if (z.inflated > kMaxInflated)
      return Error("gzip stream inflates to more than " + std::to_string(kMaxInflated >> 20) + " MiB");

    if (rc == Z_STREAM_END) {
      z.finished = true;
    } else if (rc == Z_BUF_ERROR || (rc == Z_OK && consumed == 0 && written == 0)) {
      // With room left in the output, a stall on empty input means the stream was cut short before
      // its end.
      if (z.remaining.empty()) return Error("unexpected end of gzip stream");
      return Error("gzip decompression made no progress");
    } else if (rc != Z_OK) {
      const std::string detail = z.stream.msg ? z.stream.msg : "zlib error " + std::to_string(rc);
      return Error("corrupt gzip stream: " + detail);
    }
  }
  return produced;
}

Status GzipReader::finish() {
  // The contents are thrown away, but the buffer must not be empty: read would return at once and
  // the loop would never end.
  std::array<uint8_t, 16 * 1024> scratch;
  while (!inflater_->finished) {
    auto got = read(scratch);
    if (!got) return got.take_error();
  }
  return nuvela::ok_status();
}

Status GzipReader::read_exact(std::span<uint8_t> out) {
  auto got = read(out);
  if (!got) return got.take_error();
  if (*got < out.size()) return Error("unexpected end of archive data");
  return nuvela::ok_status();
}

}  // namespace murcore
