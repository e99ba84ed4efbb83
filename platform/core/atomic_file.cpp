#include "platform/core/atomic_file.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nuvela {
namespace {

Error os_error(const std::string& what, int err) { return Error(what, Error(std::strerror(err))); }

// Closes the descriptor and removes the temporary file unless the rename went through.
struct TempFile {
  int fd = -1;
  std::filesystem::path path;
  bool renamed = false;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!path.empty() && !renamed) ::unlink(path.c_str());
  }
};

std::string unique_suffix() {
  static std::atomic<uint64_t> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) + "-" +
         std::to_string(rng() & 0xFFFFFFFF);
}

}  // namespace

Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                             std::optional<mode_t> mode) {
  const std::string what = "Failed to write " + path.string();
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";

  TempFile tmp;
  for (int attempt = 0; attempt < 16 && tmp.fd < 0; ++attempt) {
    std::filesystem::path candidate = folder / ("." + path.filename().string() + ".tmp-" + unique_suffix());
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode.value_or(0666));
    if (fd >= 0) {
      tmp.fd = fd;
      tmp.path = std::move(candidate);
    } else if (errno != EEXIST) {
      return os_error(what, errno);
    }
  }
  if (tmp.fd < 0) return os_error(what, EEXIST);
  // The umask may have taken bits away from an explicit mode; an explicit mode is meant exactly.
  if (mode && ::fchmod(tmp.fd, *mode) != 0) return os_error(what, errno);

  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(tmp.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(what, errno);
    }
    done += size_t(n);
  }
  if (::fsync(tmp.fd) != 0) return os_error(what, errno);
  const int fd = tmp.fd;
  tmp.fd = -1;
  if (::close(fd) != 0) return os_error(what, errno);

  if (::rename(tmp.path.c_str(), path.c_str()) != 0) return os_error(what, errno);
  tmp.renamed = true;

  // Makes the rename itself durable. A folder that cannot be opened or flushed leaves the new
  // file in place all the same, so this is not a failure of the write.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return ok_status();
}

}  // namespace nuvela
