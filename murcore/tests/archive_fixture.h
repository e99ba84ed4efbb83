/*
 * Lays out archives in memory block by block: each file() appends an extended header and then the
 * member itself, end() closes the archive, and bytes() can go on to gzip(). Headers and padded
 * contents keep the buffer a multiple of 512 bytes long. Leaving out end() gives an archive
 * without closing blocks, and last_header() lets a caller cut or alter it at a known place.
 */
#pragma once
// Builds small tar and gzip byte sequences for the archive tests.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murcore::testing {

using Bytes = std::vector<uint8_t>;

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

class TarBuilder {
 public:
  // A regular file preceded by an extended header with its time stamp (and the path, when
  // pax_path is given: the ustar name field then holds `path`).
  TarBuilder& file(std::string_view path, const Bytes& data, std::optional<std::string> pax_path = {},
                   std::string_view prefix = {}) {
    std::string records = record("mtime", "0");
    if (pax_path) records += record("path", *pax_path);
    header("./PaxHeaders/x", records.size(), 'x', {});
    append(bytes_of(records));
    header(path, data.size(), '0', prefix);
    append(data);
    return *this;
  }
  TarBuilder& end() {
    out_.resize(out_.size() + 1024, 0);
    return *this;
  }
  const Bytes& bytes() const { return out_; }
  // Offset at which the last header written starts.
  size_t last_header() const { return last_header_; }

 private:
  // The length prefix counts its own digits, so it is searched upward until it fits. For mtime=0
  // the body is 9 bytes: 10 fails because 2 + 9 = 11, then 11 holds, giving "11 mtime=0".
  static std::string record(std::string_view key, std::string_view value) {
    const size_t body = 1 + key.size() + 1 + value.size() + 1;  // " key=value\n"
    size_t length = body + 1;
    while (std::to_string(length).size() + body != length) ++length;
    return std::to_string(length) + " " + std::string(key) + "=" + std::string(value) + "\n";
  }
  void header(std::string_view path, size_t size, char type, std::string_view prefix) {
    last_header_ = out_.size();
    uint8_t h[512] = {};
    std::memcpy(h, path.data(), std::min<size_t>(path.size(), 100));
    std::snprintf(reinterpret_cast<char*>(h + 100), 8, "%07o", 0664);
    std::snprintf(reinterpret_cast<char*>(h + 108), 8, "%07o", 0);
    std::snprintf(reinterpret_cast<char*>(h + 116), 8, "%07o", 0);
    std::snprintf(reinterpret_cast<char*>(h + 124), 12, "%011zo", size);
    std::snprintf(reinterpret_cast<char*>(h + 136), 12, "%011o", 0);
    h[156] = uint8_t(type);
    // The literal is split because "\000" would be read as a single octal escape.
    std::memcpy(h + 257, "ustar\0" "00", 8);
    std::memcpy(h + 345, prefix.data(), std::min<size_t>(prefix.size(), 155));
    // The checksum is taken with its own field set to spaces, so this comes after the other fields
    // and before the sum.
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (uint8_t b : h) sum += b;
    std::snprintf(reinterpret_cast<char*>(h + 148), 8, "%06o", sum);
    out_.insert(out_.end(), h, h + 512);
  }
  void append(const Bytes& data) {
    out_.insert(out_.end(), data.begin(), data.end());
    // Pads to the next block: 11 bytes become 512, while an exact multiple or empty data adds
    // nothing.
    out_.resize((out_.size() + 511) / 512 * 512, 0);
  }

  Bytes out_;
  size_t last_header_ = 0;
};

inline Bytes gzip(const Bytes& data) {
  z_stream z{};
  // Adding 16 to the window bits selects the gzip wrapper instead of the zlib one.
  deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  Bytes out(deflateBound(&z, uLong(data.size())) + 64);
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = uInt(data.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace murcore::testing
