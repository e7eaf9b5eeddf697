/*
 * Offers path and file operations through a C interface, with returned strings and buffers
 * allocated by malloc and failures given as K_FS_ERR_* codes, null or false. Pointers are checked
 * for null before use, and the C++ helpers run inside a catch-all, since no exception may leave a
 * noexcept function. Paths are resolved as text by normalize, on which the directory maker and the
 * configuration path rely. Nothing is kept between calls, but results can depend on the working
 * directory, HOME and XDG_CONFIG_HOME.
 */
#include "kbase/fs.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace k {
namespace {

// Closes on scope exit.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Leaves -1 behind so that the destructor does not close the number again, which might by then
  // belong to another open file.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

int from_errno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return K_FS_ERR_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
      return K_FS_ERR_ACCESS;
    case EEXIST:
      return K_FS_ERR_EXISTS;
    case EFBIG:
      return K_FS_ERR_TOO_LARGE;
    default:
      return K_FS_ERR_IO;
  }
}

char* to_c(const std::string& s) {
  char* out = static_cast<char*>(std::malloc(s.size() + 1));
  if (out) std::memcpy(out, s.c_str(), s.size() + 1);
  return out;
}

std::optional<std::string> current_dir() {
  std::vector<char> buf(256);
  while (!::getcwd(buf.data(), buf.size())) {
    // Only ERANGE is worth another try. The size is checked before it doubles, so the last buffer
    // tried holds 2 MiB.
    if (errno != ERANGE || buf.size() > (1u << 20)) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
  return std::string(buf.data());
}

// Puts one slash at the seam: "/a/" and "/b" give "/a/b", and "/" and "b" give "/b". An absolute
// `b` is appended all the same; an empty `a` returns `b` unchanged.
std::string join(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  while (a.size() > 1 && a.back() == '/') a.remove_suffix(1);
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  std::string out(a);
  if (out.empty() || out.back() != '/') out += '/';
  out += b;
  return out;
}

// Works on the text alone: "/a/./b//../c" becomes "/a/c". Symbolic links are not followed, so ".."
// removes the name before it even where that name is a link.
std::optional<std::string> normalize(std::string_view path) {
  if (path.empty()) return std::nullopt;
  std::string full;
  if (path.front() != '/') {
    std::optional<std::string> cwd = current_dir();
    if (!cwd) return std::nullopt;
    full = join(*cwd, path);
  } else {
    full = path;
  }
  // These views point into `full`, which must stay unchanged until `out` is built.
  std::vector<std::string_view> parts;
  std::string_view rest = full;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (std::string_view p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? std::string("/") : out;
}

std::optional<std::string> home_dir() {
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::string(home);
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? size_t(hint) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r returns its error instead of setting errno. The strings in `pw` lie in `buf`, so
  // the result is copied out before returning.
  while (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE &&
         buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  if (!found || !pw.pw_dir || pw.pw_dir[0] != '/') return std::nullopt;
  return std::string(pw.pw_dir);
}

// An absolute XDG_CONFIG_HOME wins, otherwise ".config" under the home directory is used. Null or
// empty `subdir` gives the base itself.
std::optional<std::string> user_confdir(const char* subdir) {
  std::string base;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && xdg[0] == '/') {
    base = xdg;
  } else {
    std::optional<std::string> home = home_dir();
    if (!home) return std::nullopt;
    base = join(*home, ".config");
  }
  if (subdir && subdir[0]) base = join(base, subdir);
  return normalize(base);
}

// "/a/b/" gives "/a", "/a" gives "/", and a name without a slash gives ".".
std::string dirname(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  std::string_view dir = path.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  return dir.empty() ? "/" : std::string(dir);
}

int make_dirs(const char* path, unsigned mode) {
  std::optional<std::string> norm = normalize(path);
  if (!norm) return K_FS_ERR_INVALID;
  const std::string& p = *norm;
  // Walks down from the root so that each parent exists before its child is made.
  for (size_t end = 1; end <= p.size(); ++end) {
    // Stops only at the end of a component: "/a/b" tries "/a", then "/a/b".
    if (end != p.size() && p[end] != '/') continue;
    std::string dir = p.substr(0, end);
    if (::mkdir(dir.c_str(), mode) == 0) continue;
    // Saved now because the stat below may overwrite errno.
    int err = errno;
    struct stat st;
    if (err == EEXIST || err == EACCES || err == EPERM || err == EROFS) {
      // A directory that exists is fine, even where we could not have made it.
      if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) continue;
        return K_FS_ERR_EXISTS;
      }
    }
    return from_errno(err);
  }
  return K_FS_OK;
}

int read_bytes(const char* path, size_t max_len, uint8_t** out, size_t* len) {
  // Non-blocking so that a FIFO without a writer reads as empty instead of hanging.
  Fd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return from_errno(errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return from_errno(errno);
  if (S_ISDIR(st.st_mode)) return K_FS_ERR_IO;
  if (S_ISREG(st.st_mode) && uint64_t(st.st_size) > max_len) return K_FS_ERR_TOO_LARGE;
  // The size is only a hint: the file may grow while it is read, and some files report 0.
  std::vector<uint8_t> data;
  // One byte past the limit is enough to show that a file is too large: with a limit of 10,
  // reading stops at 11. SIZE_MAX has no next value and stays as it is.
  size_t cap = max_len == SIZE_MAX ? max_len : max_len + 1;
  data.reserve(S_ISREG(st.st_mode) ? size_t(st.st_size) + 1 : 4096);
  uint8_t chunk[65536];
  for (;;) {
    size_t want = std::min(sizeof chunk, cap - data.size());
    if (want == 0) break;
    ssize_t n = ::read(fd.get(), chunk, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return from_errno(errno);
    }
    if (n == 0) break;
    data.insert(data.end(), chunk, chunk + n);
  }
  if (data.size() > max_len) return K_FS_ERR_TOO_LARGE;
  // The extra byte holds a terminator not counted in `len`, and gives an empty file a non-null
  // buffer too.
  auto* copy = static_cast<uint8_t*>(std::malloc(data.size() + 1));
  if (!copy) return K_FS_ERR_IO;
  if (!data.empty()) std::memcpy(copy, data.data(), data.size());
  copy[data.size()] = 0;
  *out = copy;
  *len = data.size();
  return K_FS_OK;
}

// write may take fewer bytes than offered, so the loop goes on with the rest. On false, errno
// tells the cause.
bool write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= size_t(w);
  }
  return true;
}

// Writes a temporary file beside the target and renames it over the target, so a reader opening
// `path` finds the old content or the new, not a part. Sharing the directory matters because
// rename does not work across file systems.
int write_atomic(const char* path, const uint8_t* data, size_t len, unsigned mode) {
  std::string tmp = std::string(path) + ".tmp.XXXXXX";
  Fd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (fd.get() < 0) return from_errno(errno);
  int rc = K_FS_OK;
  // mkostemp creates the file with mode 0600, hence fchmod, which also ignores the umask. The
  // flush must come before the rename, or a crash could leave the final name on incomplete data.
  if (::fchmod(fd.get(), mode) != 0 || !write_all(fd.get(), data, len) || ::fsync(fd.get()) != 0)
    rc = from_errno(errno);
  // close runs whatever happened before, but its error counts only if there is no earlier one.
  if (::close(fd.release()) != 0 && rc == K_FS_OK) rc = from_errno(errno);
  if (rc == K_FS_OK && ::rename(tmp.c_str(), path) != 0) rc = from_errno(errno);
  if (rc != K_FS_OK) {
    ::unlink(tmp.c_str());
    return rc;
  }
  // Makes the rename itself durable. The new content is already in place, so a directory that
  // cannot be opened or flushed does not turn the write into a failure.
  Fd dir(::open(dirname(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) (void)::fsync(dir.get());
  return K_FS_OK;
}

template <typename F>
char* to_c_or_null(F&& f) noexcept {
  try {
    std::optional<std::string> s = f();
    return s ? to_c(*s) : nullptr;
  } catch (...) {
    return nullptr;
  }
}

}  // namespace
}  // namespace k

char* K_fs_path_user_confdir(const char* subdir) noexcept {
  return k::to_c_or_null([&] { return k::user_confdir(subdir); });
}

char* K_fs_path_norm(const char* path) noexcept {
  if (!path) return nullptr;
  return k::to_c_or_null([&] { return k::normalize(path); });
}

char* K_fs_path_join(const char* a, const char* b) noexcept {
  if (!a || !b) return nullptr;
  return k::to_c_or_null([&] { return std::optional<std::string>(k::join(a, b)); });
}

char* K_fs_path_dirname(const char* path) noexcept {
  if (!path) return nullptr;
  return k::to_c_or_null([&] { return std::optional<std::string>(k::dirname(path)); });
}

bool K_fs_exists(const char* path) noexcept {
  struct stat st;
  return path && path[0] && ::stat(path, &st) == 0;
}

int K_fs_mkdirs(const char* path, unsigned mode) noexcept {
  if (!path || !path[0]) return K_FS_ERR_INVALID;
  try {
    return k::make_dirs(path, mode);
  } catch (...) {
    return K_FS_ERR_IO;
  }
}

int K_fs_file_read_bytes(const char* path, size_t max_len, uint8_t** out, size_t* len) noexcept {
  // Cleared before the checks, so that a caller finds null and 0 after a failure.
  if (out) *out = nullptr;
  if (len) *len = 0;
  if (!path || !path[0] || !out || !len) return K_FS_ERR_INVALID;
  try {
    return k::read_bytes(path, max_len, out, len);
  } catch (...) {
    return K_FS_ERR_IO;
  }
}

int K_fs_file_write_atomic(const char* path, const void* data, size_t len, unsigned mode) noexcept {
  // Null data is accepted with length 0 and writes an empty file.
  if (!path || !path[0] || (!data && len)) return K_FS_ERR_INVALID;
  try {
    return k::write_atomic(path, static_cast<const uint8_t*>(data), len, mode);
  } catch (...) {
    return K_FS_ERR_IO;
  }
}
