#pragma once
// The Murlane model as read from a gzip-compressed tar archive: three ONNX networks and their
// INI configuration. Members are matched on the last component of their path.
#include <cstdint>
#include <span>
#include <vector>

#include "murcore/src/inference/ini.h"
#include "platform/core/error.h"

namespace murcore {

struct MurlaneModelParams {
  IniDocument config;                      // empty when the archive holds no config.ini
  std::vector<uint8_t> encoder_bytes;      // enc.onnx
  std::vector<uint8_t> erb_decoder_bytes;  // erb_dec.onnx
  std::vector<uint8_t> df_decoder_bytes;   // df_dec.onnx

  // Repeated network members are appended to each other; a later config.ini replaces an
  // earlier one; other members are skipped with a warning.
  static nuvela::Result<MurlaneModelParams> from_archive(std::span<const uint8_t> archive);
  // Reads the archive compiled into the program anew on every call; stops the program when it
  // cannot be read.
  static MurlaneModelParams load_default();
};

}  // namespace murcore
