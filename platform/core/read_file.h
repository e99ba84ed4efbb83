#pragma once
// Reading a file whole.
#include <filesystem>
#include <optional>
#include <string>

namespace nuvela {

// The file's bytes; none when it cannot be opened or a read fails.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace nuvela
