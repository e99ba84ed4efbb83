/*
 * Walks a tar archive in one forward pass over the decompressed stream. next() reads and verifies
 * a header block, then leaves in unread_ and padding_ how many content and fill bytes lie before
 * the following header. read_contents() counts unread_ down, and the next call of next() discards
 * what remains of both, so a caller may read a member or ignore it. Extended headers met on the
 * way override the path and size of the member behind them.
 */
#include "murcore/src/inference/tar_reader.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <string_view>

namespace murcore {

using nuvela::Error;
using nuvela::Result;
using nuvela::Status;

namespace {

constexpr size_t kBlock = 512;
// Extended headers hold a few records; anything larger is not an archive of ours.
constexpr uint64_t kMaxExtendedHeader = 1 << 20;

using Block = std::array<uint8_t, kBlock>;

// A field filled to its full width has no NUL, so the search stops at length. The view points into
// block and must not outlive it.
std::string_view field(const Block& block, size_t offset, size_t length) {
  const char* start = reinterpret_cast<const char*>(block.data()) + offset;
  return std::string_view(start, strnlen(start, length));
}

// Octal number, optionally surrounded by blanks and ended by NUL.
Result<uint64_t> octal(const Block& block, size_t offset, size_t length, const char* name) {
  std::string_view text = field(block, offset, length);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  // A blank field counts as zero.
  if (text.empty()) return uint64_t(0);
  uint64_t value = 0;
  for (char c : text) {
    // The limit is tested before the multiplication: the largest value let through, 2^61 - 1,
    // becomes at most 2^64 - 1 with a final digit of 7.
    if (c < '0' || c > '7' || value > (UINT64_MAX >> 3))
      return Error(std::string("invalid ") + name + " field in tar header");
    value = value * 8 + uint64_t(c - '0');
  }
  return value;
}

Status check_checksum(const Block& block) {
  auto stored = octal(block, 148, 8, "checksum");
  if (!stored) return stored.take_error();
  uint64_t sum = 0;
  // The checksum's own eight bytes count as blanks, as the format defines it. An all-zero block
  // would therefore sum to 256 against a stored 0, which is why next() looks for the end block
  // before calling this.
  for (size_t i = 0; i < kBlock; ++i) sum += (i >= 148 && i < 156) ? uint8_t(' ') : block[i];
  if (sum != *stored) return Error("tar header checksum mismatch");
  return nuvela::ok_status();
}

struct Overrides {
  std::optional<std::string> path;
  std::optional<uint64_t> size;
};

// Records of the form "<length> <key>=<value>\n", the length counting the whole record.
Status parse_extended(std::string_view data, Overrides& overrides) {
  while (!data.empty()) {
    if (data.front() == '\0') break;  // some writers pad with NULs
    const size_t space = data.find(' ');
    if (space == 0 || space == std::string_view::npos) return Error("malformed extended header record");
    uint64_t length = 0;
    for (char c : data.substr(0, space)) {
      // Stopping once length passes the data size also keeps a long run of digits from overflowing
      // it.
      if (c < '0' || c > '9' || length > data.size()) return Error("malformed extended header record");
      length = length * 10 + uint64_t(c - '0');
    }
    // Requiring length to be at least space + 2 keeps the subtraction below from wrapping. For "12
    // path=abc\n", space is 2 and the record is the 8 characters from offset 3, "path=abc".
    if (length <= space + 1 || length > data.size() || data[length - 1] != '\n')
      return Error("malformed extended header record");
    const std::string_view record = data.substr(space + 1, length - space - 2);
    data.remove_prefix(length);
    // Only the first '=' separates, so a value may contain more of them.
    const size_t equals = record.find('=');
    if (equals == std::string_view::npos) return Error("malformed extended header record");
    const std::string_view key = record.substr(0, equals), value = record.substr(equals + 1);
    if (key == "path") {
      overrides.path = std::string(value);
    } else if (key == "size") {
      uint64_t size = 0;
      if (value.empty()) return Error("invalid size in extended header");
      for (char c : value) {
        if (c < '0' || c > '9' || size > (UINT64_MAX - 9) / 10) return Error("invalid size in extended header");
        size = size * 10 + uint64_t(c - '0');
      }
      overrides.size = size;
    }
  }
  return nuvela::ok_status();
}

// The outer modulo turns a full block of padding into none: 512 gives 0, 513 gives 511.
uint64_t padding_after(uint64_t size) { return (kBlock - size % kBlock) % kBlock; }

}  // namespace

Status TarReader::skip_rest() {
  std::array<uint8_t, 16 * 1024> scratch;
  uint64_t left = unread_ + padding_;
  while (left > 0) {
    const size_t now = size_t(std::min<uint64_t>(left, scratch.size()));
    if (Status s = stream_.read_exact(std::span(scratch).first(now)); !s) return s;
    left -= now;
  }
  unread_ = padding_ = 0;
  return nuvela::ok_status();
}

Result<std::optional<TarMember>> TarReader::next() {
  if (Status s = skip_rest(); !s) return s.take_error();
  // Lives outside the loop so that it survives from an extended header to the member behind it,
  // and starts empty in each call so that it reaches no later member. With several extended
  // headers in a row, the last value of a key wins.
  Overrides overrides;
  for (;;) {
    Block block;
    auto got = stream_.read(block);
    if (!got) return got.take_error();
    if (*got == 0) return std::optional<TarMember>();
    if (*got < kBlock) return Error("tar header cut short");
    if (std::all_of(block.begin(), block.end(), [](uint8_t b) { return b == 0; }))
      return std::optional<TarMember>();
    if (Status s = check_checksum(block); !s) return s.take_error();

    auto size = octal(block, 124, 12, "size");
    if (!size) return size.take_error();
    const char type = char(block[156]);

    if (type == 'x') {
      // Checked before the string is allocated, since the size comes straight from the archive.
      if (*size > kMaxExtendedHeader) return Error("extended header too large");
      std::string data(*size, '\0');
      if (Status s = stream_.read_exact(std::span(reinterpret_cast<uint8_t*>(data.data()), data.size())); !s)
        return s.take_error();
      // unread_ is already 0 here, so skip_rest() drops just the fill bytes and leaves the stream
      // at the next header.
      padding_ = padding_after(*size);
      if (Status s = skip_rest(); !s) return s.take_error();
      if (Status s = parse_extended(data, overrides); !s) return s.take_error();
      continue;
    }

    TarMember member;
    if (overrides.path) {
      member.path = *overrides.path;
    } else {
      const bool ustar = field(block, 257, 6).starts_with("ustar");
      const std::string_view prefix = ustar ? field(block, 345, 155) : std::string_view();
      const std::string_view name = field(block, 0, 100);
      member.path = prefix.empty() ? std::string(name) : std::string(prefix) + "/" + std::string(name);
    }
    // The override also sets how far the stream advances, not just the reported size, because the
    // octal field may not be able to hold the real one.
    member.size = overrides.size.value_or(*size);
    unread_ = member.size;
    padding_ = padding_after(member.size);
    return std::optional<TarMember>(std::move(member));
  }
}

Status TarReader::read_contents(std::vector<uint8_t>& out) {
  // Grow by what actually arrives, so a header that claims a huge size costs no memory.
  constexpr uint64_t kPiece = 256 * 1024;
  out.reserve(out.size() + size_t(std::min<uint64_t>(unread_, 64 << 20)));
  while (unread_ > 0) {
    const size_t now = size_t(std::min(unread_, kPiece));
    const size_t start = out.size();
    out.resize(start + now);
    if (Status s = stream_.read_exact(std::span(out).subspan(start, now)); !s) {
      // Drops the piece that failed, so out ends with the last piece that arrived whole.
      out.resize(start);
      return s;
    }
    unread_ -= now;
  }
  return nuvela::ok_status();
}

}  // namespace murcore
