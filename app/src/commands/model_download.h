#pragma once
// Fetching the speaker-embedding network from the vendor's service into the application-data
// folder. The file on disk is only ever replaced whole, by a body whose SHA-256 digest matches
// the one built into the program.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace nuvela::commands {

inline constexpr std::string_view kDownloadFailedPrefix = "Téléchargement impossible : ";
inline constexpr std::string_view kCorruptModelText = "Modèle corrompu (empreinte SHA-256 invalide).";

struct ModelSource {
  std::string url;     // HTTPS address of the model file
  std::string sha256;  // expected digest, 64 lower-case hexadecimal digits
  std::string ca_file; // certificate authorities to trust instead of the system's; empty: the system's
  std::chrono::milliseconds timeout{300'000};  // the whole request
  uint64_t max_bytes = uint64_t(64) << 20;     // a larger body cannot be the model
};

// The build's settings: the service's model address and the published model's digest.
ModelSource default_model_source();

// The SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// Leaves a file with the expected digest at `model_path`: an existing valid file is kept without
// any request; otherwise the body is fetched, checked, and renamed into place (creating the
// folder). Calls are serialised, so concurrent callers never write over each other and the later
// ones find the earlier one's file. On failure the disk is as it was.
// Returns whether a download took place.
// Errors: kDownloadFailedPrefix + the client's cause; kCorruptModelText for a wrong digest or a
// body over the size limit; the operating system's text for folder, write or rename failures.
Result<bool> ensure_model_file(const std::filesystem::path& model_path, const ModelSource& source);

}  // namespace nuvela::commands
