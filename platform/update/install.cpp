/*
 * Stages an update next to the installed program, moves it over the old file and restarts into it.
 * Staging in the program's own directory is what lets replace_program finish with a plain rename,
 * and exec_program then loads whatever stands at that path. Failures come back as an Error, with a
 * French text for the user where write permission is missing.
 */
#include "platform/update/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace nuvela::update {
namespace {

Error errno_error(std::string what, int err) { return Error(what + ": " + std::strerror(err)); }

bool fsync_path(const std::filesystem::path& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

Result<StagingDir> StagingDir::beside(const std::filesystem::path& program) {
  const std::filesystem::path dir = program.parent_path();
  std::string tmpl = (dir / ".nuvela-update-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    // Saved at once, since building the message strings may change errno.
    const int err = errno;
    if (err == EACCES || err == EPERM || err == EROFS)
      return Error("Mise à jour impossible : votre compte n'a pas le droit d'écrire dans le dossier où NUVELA est "
                   "installé (" + dir.string() + "). Réinstallez NUVELA dans un dossier à vous, par exemple "
                   "~/.local/bin, ou demandez à l'administrateur de le mettre à jour.");
    return errno_error("Cannot prepare the update next to " + program.string(), err);
  }
  return StagingDir(tmpl);  // mkdtemp makes it 0700
}

StagingDir::~StagingDir() {
  // The move constructor empties the source's path, so only the last holder deletes the folder.
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

Status replace_program(const std::filesystem::path& file, const std::filesystem::path& program) {
  if (::chmod(file.c_str(), 0755) != 0) return errno_error("Cannot make the update executable", errno);
  // Flushed before the rename, so that a crash cannot leave the program's name on a file whose
  // bytes never reached the disk.
  if (!fsync_path(file, O_RDONLY)) return errno_error("Cannot write the update to disk", errno);
  if (::rename(file.c_str(), program.c_str()) != 0) {
    const int err = errno;
    if (err == EACCES || err == EPERM || err == EROFS)
      return Error("Mise à jour impossible : votre compte n'a pas le droit de remplacer " + program.string() + ".");
    return errno_error("Cannot install the update over " + program.string(), err);
  }
  fsync_path(program.parent_path(), O_RDONLY | O_DIRECTORY);  // the rename itself; best effort
  return ok_status();
}

Status exec_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const std::function<void()>& before_exec) {
  std::vector<char*> argv;
  std::string argv0 = args.empty() ? program.string() : args[0];
  argv.push_back(argv0.data());
  // argv keeps raw pointers into these strings, so `rest` is complete before the first is taken,
  // and neither it nor argv0 may change until execv.
  std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  for (std::string& a : rest) argv.push_back(a.data());
  argv.push_back(nullptr);
  // What this releases stays released if execv fails and the function returns.
  if (before_exec) before_exec();
  // exec discards unwritten stdio buffers, including anything before_exec printed.
  std::fflush(nullptr);
  ::execv(program.c_str(), argv.data());
  return errno_error("Cannot start the updated program", errno);
}

}  // namespace nuvela::update
