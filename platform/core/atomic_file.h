#pragma once
// Replacing a file whole, so that a reader sees either the old contents or the new, never a
// half-written file, and a crash or a full disk loses neither.
#include <filesystem>
#include <optional>
#include <string_view>

#include <sys/types.h>

#include "platform/core/error.h"

namespace nuvela {

// Writes `bytes` to a new temporary file in the folder of `path`, flushes it to the disk, renames
// it over `path` and flushes the folder. On failure the temporary file is removed and `path`
// keeps its old contents. `mode` sets the file's permission bits (0600 for secrets); without it
// the file gets 0666 less the process's umask, as a newly created file would. The folder must
// exist.
Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                             std::optional<mode_t> mode = std::nullopt);

}  // namespace nuvela
