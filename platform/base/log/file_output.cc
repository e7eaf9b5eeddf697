// Rotation shifts name.1 .. name.(keep-1) up by one (dropping name.keep) and renames the live
// file to name.1, then opens a new file at the path. The new file is put on the same descriptor
// number with dup2, so K_log_emergency can write to it at any moment without a lock.

#include "log/file_output.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <new>

extern char** environ;

namespace k::log {

namespace {

constexpr int64_t kRetryRotationMs = 60000;

int open_log(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
}

// Creation time of an open file in Unix milliseconds, or -1 when the file system keeps none.
int64_t birth_ms(int fd) {
  struct statx sx;
  if (statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) != 0) return -1;
  if (!(sx.stx_mask & STATX_BTIME)) return -1;
  return int64_t(sx.stx_btime.tv_sec) * 1000 + sx.stx_btime.tv_nsec / 1000000;
}

}  // namespace

FileOutput::FileOutput(const K_log_output_opts_t& o, const K_log_file_opts_t& f)
    : LaneOutput(o, "log-file"),
      path_(f.path),
      archive_cmd_(f.archive_cmd ? f.archive_cmd : ""),
      archive_ext_(f.archive_ext ? f.archive_ext : ""),
      rotate_size_(f.rotate_size),
      rotate_age_ms_(f.rotate_age_sec > 0 ? f.rotate_age_sec * 1000 : 0),
      keep_(f.keep) {}

FileOutput::~FileOutput() {
  if (fd_ >= 0) ::close(fd_);
}

k::Status FileOutput::open(const K_log_output_opts_t& o, const K_log_file_opts_t& f,
                           int64_t now_ms, std::shared_ptr<FileOutput>* out) {
  if (!f.path || !*f.path) return k::Status::Error("no log file path");
  if (f.rotate_age_sec < 0 || f.rotate_age_sec > INT64_MAX / 1000) {
    return k::Status::Error("log file age limit out of range");
  }
  std::shared_ptr<FileOutput> file(new (std::nothrow) FileOutput(o, f));
  if (!file) return k::Status::Error("out of memory");
  if (k::Status s = file->open_first(f.rotate_at_start, now_ms); !s.ok()) return s;
  *out = std::move(file);
  return k::Status::OK();
}

k::Status FileOutput::open_first(bool rotate_now, int64_t now_ms) {
  fd_ = open_log(path_);
  if (fd_ < 0) return k::errno_status("open " + path_, errno);
  struct stat st;
  if (fstat(fd_, &st) != 0) return k::errno_status("stat " + path_, errno);
  size_ = uint64_t(st.st_size);
  int64_t born = size_ > 0 ? birth_ms(fd_) : -1;
  started_ms_ = born >= 0 ? born : now_ms;
  if (rotate_now && size_ > 0) return rotate(now_ms);
  return k::Status::OK();
}

std::string FileOutput::old_name(unsigned n, bool archived) const {
  std::string s = path_ + "." + std::to_string(n);
  if (archived) s += archive_ext_;
  return s;
}

bool FileOutput::due(size_t next_len, int64_t now_ms) const {
  if (size_ == 0 || now_ms < hold_until_ms_) return false;
  if (rotate_size_ && size_ + next_len > rotate_size_) return true;
  return rotate_age_ms_ && now_ms - started_ms_ >= rotate_age_ms_;
}

k::Status FileOutput::replace_fd(int64_t now_ms) {
  int nfd = open_log(path_);
  if (nfd < 0) return k::errno_status("open " + path_, errno);
  int err = 0;
  if (dup2(nfd, fd_) < 0) err = errno;
  ::close(nfd);
  if (err) return k::errno_status("dup2 " + path_, err);
  struct stat st;
  size_ = fstat(fd_, &st) == 0 ? uint64_t(st.st_size) : 0;
  started_ms_ = now_ms;
  return k::Status::OK();
}

k::Status FileOutput::rotate(int64_t now_ms) {
  if (keep_ == 0) {
    if (ftruncate(fd_, 0) != 0) return k::errno_status("truncate " + path_, errno);
    size_ = 0;
    started_ms_ = now_ms;
    return k::Status::OK();
  }
  const bool ext = !archive_ext_.empty();
  ::unlink(old_name(keep_, false).c_str());
  if (ext) ::unlink(old_name(keep_, true).c_str());
  for (unsigned i = keep_ - 1; i >= 1; --i) {
    ::rename(old_name(i, false).c_str(), old_name(i + 1, false).c_str());
    if (ext) ::rename(old_name(i, true).c_str(), old_name(i + 1, true).c_str());
  }
  const std::string first = old_name(1, false);
  const bool moved = ::rename(path_.c_str(), first.c_str()) == 0;
  if (k::Status s = replace_fd(now_ms); !s.ok()) {
    // Keep writing to the old file under its own name; the shift is not retried at once, so a
    // lasting failure cannot walk every old file off the end.
    if (moved) ::rename(first.c_str(), path_.c_str());
    hold_until_ms_ = now_ms + kRetryRotationMs;
    return s;
  }
  if (moved && !archive_cmd_.empty()) archive(first);
  return k::Status::OK();
}

k::Status FileOutput::reopen(int64_t now_ms) {
  int64_t started = started_ms_;
  k::Status s = replace_fd(now_ms);
  // The same file, reopened: it keeps its age.
  if (s.ok() && size_ > 0) started_ms_ = started;
  return s;
}

void FileOutput::archive(const std::string& file) const {
  // The file name goes in as a positional parameter, so the shell never parses it.
  std::string script = archive_cmd_ + " \"$1\"";
  const char* argv[] = {"sh", "-c", script.c_str(), "sh", file.c_str(), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    return;
  }
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

void FileOutput::before_line(size_t len, int64_t time_ms) {
  if (reopen_.exchange(false, std::memory_order_acq_rel)) (void)reopen(time_ms);
  if (due(len, time_ms)) (void)rotate(time_ms);
}

size_t FileOutput::write_text(const std::string& text, const std::vector<TextLine>& lines) {
  // size_ counts the lines waiting as if written, so that due() sees the file as it will be.
  size_t written = 0;
  size_t from = 0;     // the first byte not yet written
  size_t at = 0;       // the end of the lines looked at
  size_t waiting = 0;  // lines in [from, at)
  auto write_waiting = [&] {
    if (at == from) return;
    if (write_all(fd_, text.data() + from, at - from))
      written += waiting;
    else
      size_ -= at - from;
    from = at;
    waiting = 0;
  };
  for (const TextLine& l : lines) {
    // What waits goes to the file it was meant for before that file changes.
    if (reopen_.load(std::memory_order_acquire) || due(l.len, l.time_ms)) {
      write_waiting();
      before_line(l.len, l.time_ms);
    }
    at += l.len;
    size_ += l.len;
    ++waiting;
  }
  write_waiting();
  return written;
}

}  // namespace k::log
