/*
 * Maps a regular file through POSIX calls and gives the mapping to one owner, which unmaps it on
 * destruction or when another is moved into it.
 */
#include "engine/src/voicelock/mapped_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nuvela::voicelock {

namespace {
Error system_error(const std::string& what, const std::filesystem::path& path) {
  return Error(what + " " + path.string() + ": " + std::strerror(errno));
}
}  // namespace

Result<MappedFile> MappedFile::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return system_error("cannot open", path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Built before the close, which may change the errno that system_error reads.
    Error e = system_error("cannot read", path);
    ::close(fd);
    return e;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error("not a regular file: " + path.string());
  }
  MappedFile file;
  // mmap refuses a length of 0, so an empty file skips it and succeeds with an empty span.
  if (st.st_size > 0) {
    void* p = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      Error e = system_error("cannot map", path);
      ::close(fd);
      return e;
    }
    file.data_ = p;
    file.size_ = size_t(st.st_size);
  }
  ::close(fd);  // the mapping stays valid without the descriptor
  return file;
}

MappedFile& MappedFile::operator=(MappedFile&& o) noexcept {
  // Without this test a self-move would unmap the pages and leave the object empty.
  if (this != &o) {
    if (data_) ::munmap(data_, size_);
    data_ = o.data_;
    size_ = o.size_;
    o.data_ = nullptr;
    o.size_ = 0;
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (data_) ::munmap(data_, size_);
}

}  // namespace nuvela::voicelock
