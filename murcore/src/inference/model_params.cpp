/*
 * Unpacks a gzip-compressed tar archive into the configuration and the raw bytes of the three
 * networks. from_archive walks the members in order, picks a destination by file name, and parses
 * the configuration on the way; the network bytes are passed on uninterpreted. A member that never
 * appears leaves its field empty and is no error here. from_archive hands failures back to its
 * caller, while load_default treats them as fatal.
 */
#include "murcore/src/inference/model_params.h"

#include <array>
#include <string>
#include <string_view>

#include "murcore/src/fatal.h"
#include "murcore/src/inference/default_model_archive.h"
#include "murcore/src/inference/gzip_reader.h"
#include "murcore/src/inference/tar_reader.h"
#include "platform/core/log.h"

namespace murcore {

using nuvela::Error;
using nuvela::Result;

namespace {

constexpr std::string_view kTarget = "murcore::inference";

// Strict check: stray continuation bytes, cut-off sequences, overlong forms, surrogates and values
// above 0x10FFFF all fail. Empty text passes.
bool is_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = uint8_t(s[i]);
    size_t extra;
    uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { extra = 1; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { extra = 2; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { extra = 3; cp = c & 0x07; }
    else return false;
    // The sequence fills i to i + extra, so this keeps the loop below from reading past the end.
    if (i + extra >= s.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const auto d = uint8_t(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: 0xC3 0xA9 gives (0x03 << 6) | 0x29 = 0xE9.
      cp = (cp << 6) | (d & 0x3F);
    }
    // Smallest code point that needs this many extra bytes. 0xC0 0x80 decodes to 0, below 0x80,
    // and is refused as overlong.
    static constexpr std::array<uint32_t, 4> kMin = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// Components are separated by '/' or '\'; only whole components match.
std::string_view last_component(std::string_view path) {
  // "models/enc.onnx" gives "enc.onnx"; a path ending in a separator gives an empty name, which
  // matches no member.
  const size_t sep = path.find_last_of("/\\");
  return sep == std::string_view::npos ? path : path.substr(sep + 1);
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

Result<MurlaneModelParams> MurlaneModelParams::from_archive(std::span<const uint8_t> archive) {
  auto gzip = GzipReader::open(archive);
  if (!gzip) return Error("Could not extract models from tar file.", gzip.take_error());
  TarReader tar(*gzip);
  MurlaneModelParams params;

  for (;;) {
    auto next = tar.next();
    if (!next) return Error("Could not open model tar entry.", next.take_error());
    // Three outcomes: an error, handled above, an empty optional at the end of the archive, or a
    // member.
    if (!*next) break;
    const TarMember& member = **next;
    if (!is_utf8(member.path)) return Error("Model tar entry path is not valid UTF-8.");

    const std::string_view name = last_component(member.path);
    std::vector<uint8_t>* network = name == "enc.onnx"       ? &params.encoder_bytes
                                    : name == "erb_dec.onnx" ? &params.erb_decoder_bytes
                                    : name == "df_dec.onnx"  ? &params.df_decoder_bytes
                                                             : nullptr;
    if (network) {
      if (auto read = tar.read_contents(*network); !read) return read.take_error();
    } else if (name == "config.ini") {
      // A fresh buffer for each config.ini, so a second one is not appended to the first as the
      // network bytes are.
      std::vector<uint8_t> bytes;
      if (auto read = tar.read_contents(bytes); !read)
        return Error("Could not load config from tar file.", read.take_error());
      // Only a view of bytes; parse_ini copies names and values into strings, so the document does
      // not depend on this buffer.
      const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      if (!is_utf8(text))
        return Error("Could not load config from tar file.", Error("config.ini is not valid UTF-8"));
      auto config = parse_ini(text);
      if (!config) return Error("Could not load config from tar file.", config.take_error());
      params.config = std::move(*config);
    } else {
      NV_WARN(kTarget, "Found non-matching item in model tar file: " + quoted(member.path));
    }
  }
  // The tar end block comes before the gzip trailer: only reading on to the end checks that the
  // bytes inflated are the bytes that were packed.
  if (auto end = gzip->finish(); !end) return Error("Could not extract models from tar file.", end.take_error());
  return params;
}

MurlaneModelParams MurlaneModelParams::load_default() {
  NV_DEBUG(kTarget, "Loading model Murlane3_onnx.tar.gz");
  auto params = from_archive(default_model_archive());
  if (!params) fatal("Could not load model config: " + params.error().chain());
  return std::move(*params);
}

}  // namespace murcore
