/*
 * Fills a uniquely named hidden file, forces it to disk and renames it into place; a step that
 * fails after its creation also removes it.
 */
#include "app/src/account/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace nuvela::account {

Status write_private_file(const std::filesystem::path& file, std::string_view content) {
  // Same folder as the target, because rename cannot cross file systems. mkostemp overwrites the
  // six X's in `tmp` itself.
  std::string tmp = (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
  int fd = mkostemp(tmp.data(), O_CLOEXEC);  // created 0600
  if (fd < 0) return Error(std::strerror(errno));
  // Takes the error as an argument because close and unlink may change errno.
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Status(Error(std::strerror(err)));
  };
  size_t done = 0;
  // write may accept only part of the data, so the loop resumes at `done`.
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += size_t(n);
  }
  if (::fchmod(fd, 0600) != 0 || ::fsync(fd) != 0) return fail(errno);
  // `fail` is not used from here on: the descriptor must not be closed twice.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Error(std::strerror(err));
  }
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Error(std::strerror(err));
  }
  return ok_status();
}

}  // namespace nuvela::account
