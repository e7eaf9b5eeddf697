#include "formats/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace k::formats {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

Status write_all(int fd, std::string_view bytes, const std::string& what) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_status("write " + what, errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Status::OK();
}

Status overwrite_file(const std::string& path, std::string_view bytes) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (fd.get() < 0) return errno_status("open " + path, errno);
  Status s = write_all(fd.get(), bytes, path);
  if (s.ok() && ::fsync(fd.get()) != 0) s = errno_status("sync " + path, errno);
  if (s.ok() && ::close(fd.release()) != 0) s = errno_status("close " + path, errno);
  return s;
}

}  // namespace

Status read_file(const char* path, size_t max_bytes, std::string* out) {
  out->clear();
  if (!path || !*path) return Status::Error("no file name given");
  // Non-blocking, so that a FIFO in place of a file cannot stall the open.
  Fd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return errno_status(std::string("open ") + path, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return errno_status(std::string("stat ") + path, errno);
  if (!S_ISREG(st.st_mode)) return Status::Error(std::string(path) + ": not a regular file");
  if (static_cast<unsigned long long>(st.st_size) > max_bytes)
    return Status::Error(std::string(path) + ": file too large");
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_status(std::string("read ") + path, errno);
    }
    if (n == 0) break;
    // The file may grow between the stat and the reads.
    if (out->size() + static_cast<size_t>(n) > max_bytes)
      return Status::Error(std::string(path) + ": file too large");
    out->append(chunk, static_cast<size_t>(n));
  }
  return Status::OK();
}

Status replace_file(const char* path, std::string_view bytes) {
  if (!path || !*path) return Status::Error("no file name given");
  // Write where a symbolic link points, so that the link stays.
  std::string target(path);
  if (char* real = ::realpath(path, nullptr)) {
    target = real;
    std::free(real);
  }
  mode_t mode = 0644;
  struct stat st;
  bool existed = ::stat(target.c_str(), &st) == 0;
  if (existed) mode = st.st_mode & 07777;

  std::string tmp = target + ".XXXXXX";
  Fd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (fd.get() < 0) {
    int err = errno;
    // A directory we may not write to can still hold a file we may: write that one in place.
    if (existed && (err == EACCES || err == EPERM)) return overwrite_file(target, bytes);
    return errno_status("create " + tmp, err);
  }
  Status s = write_all(fd.get(), bytes, tmp);
  if (s.ok() && existed) {
    // Keeping the owner needs the right to; without it the file is written all the same.
    int ignored = ::fchown(fd.get(), st.st_uid, st.st_gid);
    (void)ignored;
  }
  if (s.ok() && ::fchmod(fd.get(), mode) != 0) s = errno_status("chmod " + tmp, errno);
  if (s.ok() && ::fsync(fd.get()) != 0) s = errno_status("sync " + tmp, errno);
  if (s.ok() && ::close(fd.release()) != 0) s = errno_status("close " + tmp, errno);
  if (s.ok() && ::rename(tmp.c_str(), target.c_str()) != 0)
    s = errno_status("rename " + tmp + " to " + target, errno);
  if (!s.ok()) ::unlink(tmp.c_str());
  return s;
}

}  // namespace k::formats
