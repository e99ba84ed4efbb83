#pragma once
// The program's one per-user folder: $XDG_DATA_HOME/<identifier> when XDG_DATA_HOME is an absolute
// path, else $HOME/.local/share/<identifier> when HOME is. Folders the program creates are private
// to the user (0700).
#include <filesystem>
#include <functional>
#include <string_view>

#include "platform/core/error.h"

namespace nuvela::shell {

using EnvLookup = std::function<const char*(const char*)>;

// "no app config dir" when neither variable gives an absolute path.
Result<std::filesystem::path> resolve_app_data_dir(std::string_view identifier, const EnvLookup& env);
Result<std::filesystem::path> resolve_app_data_dir(std::string_view identifier);

// Creates the folder and its missing parents with mode 0700 (existing folders keep their mode).
Status ensure_private_dir(const std::filesystem::path& dir);

}  // namespace nuvela::shell
