#pragma once
// Writes a file readable by its owner only (0600), whole or not at all: a temporary file beside
// it, flushed, then renamed over it.
#include <filesystem>
#include <string_view>

#include "platform/core/error.h"

namespace nuvela::account {

// The error's message is the system's text for what failed.
Status write_private_file(const std::filesystem::path& file, std::string_view content);

}  // namespace nuvela::account
