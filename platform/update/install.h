#pragma once
// Putting a verified update in place of the installed program and starting it. The download goes
// into a private folder (mode 0700) made beside the program, so that the final step is one rename
// on the same file system: the installed program is either the old file or the new one, never a
// mix. A folder the user cannot write is found before anything is downloaded.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/core/error.h"

namespace nuvela::update {

// A private folder beside the program; removed with everything in it when dropped.
class StagingDir {
 public:
  // "Mise à jour impossible : ..." (French, for the user) when the program's folder cannot be
  // written; other failures in English.
  static Result<StagingDir> beside(const std::filesystem::path& program);
  StagingDir(StagingDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  StagingDir& operator=(StagingDir&&) = delete;
  ~StagingDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit StagingDir(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// Makes `file` executable (0755), flushes it to disk and renames it over `program`.
Status replace_program(const std::filesystem::path& file, const std::filesystem::path& program);

// Replaces this process with `program`, given `args` as its argv (argv[0] included). Runs
// `before_exec` first (the place to release what must not live on in the new program, such as a
// single-instance lock held by a descriptor without close-on-exec). Returns only on failure.
Status exec_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const std::function<void()>& before_exec);

}  // namespace nuvela::update
