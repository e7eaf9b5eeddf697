/*
 * Moves bytes or whole units between one fd and the buffers of a connection, driven by readiness.
 * on_fd() fills the input and raises READ, then sends kept output; read() and write() work on the
 * same buffers from the user's side. After each change update_interest() works out anew what to
 * watch for from the state, the pause and the kept output. A session ends through fail() or
 * finish(), which stop the watch and raise the last event; input already read stays readable after
 * either.
 */
#include "net/stream.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace k::net {
namespace {

// Tested before a read, not after, so the input can pass the cap by almost one chunk: with one
// byte less than 1 MiB held, another 64 KiB may still come in.
constexpr size_t kInputCap = 1u << 20;  // stop reading the fd above this much unread input
constexpr size_t kReadChunk = 64u << 10;
constexpr int64_t kLingerMs = 5000;  // how long a disconnect waits for kept output to go

// The fd is read into one buffer per thread and each connection keeps only what was read: a
// chunk of its own would be most of what an idle connection costs. Nothing runs between the
// read and the copy, so no other connection on the thread can reach the buffer meanwhile.
uint8_t* read_buffer() {
  thread_local std::unique_ptr<uint8_t[]> buf;
  if (!buf) buf.reset(new uint8_t[kReadChunk]);
  return buf.get();
}

}  // namespace

StreamTransport::~StreamTransport() = default;

ssize_t StreamTransport::sys_read(int fd, void* buf, size_t n) { return ::read(fd, buf, n); }

ssize_t StreamTransport::sys_write(int fd, const void* data, size_t n) {
  return ::write(fd, data, n);
}

std::string StreamTransport::pending_error(int) const {
  return std::string(what()) + ": I/O error";
}

// On false the transport has already failed and raised its event, so callers just return.
bool StreamTransport::watch(int fd, uint32_t interest) {
  FdWatch* w = nullptr;
  Status s = FdWatch::open(conn(), fd, interest, this, &w);
  if (!s.ok()) {
    fail(s.message());
    return false;
  }
  watch_ = w;
  quiet_ = false;
  return true;
}

// The state is set first because update_interest() asks for nothing until it is CONNECTED. Output
// written while connecting is waiting by now and makes it ask for kWrite.
void StreamTransport::go_up() {
  set_state(K_IO_STATE_CONNECTED);
  update_interest();
  raise(K_EVENT_CONNECTED);
}

void StreamTransport::stop_watch() {
  if (watch_) {
    watch_->close();
    watch_ = nullptr;
  }
}

// Brings back the state of a new transport for a reconnect. A left-over eof_ would make the first
// read of the new session answer K_IO_CLOSED.
void StreamTransport::reset_buffers() {
  in_.clear();
  out_.clear();
  in_units_.clear();
  out_units_.clear();
  unit_bytes_ = 0;
  eof_ = paused_ = quiet_ = backlog_ = false;
  linger_.reset();
  clear_error();
}

// State, watch and timer are settled before the event is raised. The input is not cleared, so what
// arrived before the error can still be read.
void StreamTransport::fail(std::string text) {
  set_error(std::move(text));
  set_state(K_IO_STATE_ERROR);
  stop_watch();
  linger_.reset();
  raise(K_EVENT_ERROR);
}

// Kept output is dropped, as nothing can send it any more, but unread input stays for the reader.
void StreamTransport::finish() {
  set_state(K_IO_STATE_DISCONNECTED);
  stop_watch();
  out_.clear();
  out_units_.clear();
  linger_.reset();
  raise(K_EVENT_DISCONNECTED);
}

// kWrite is asked for only while output waits: an idle fd is nearly always writable, and a
// level-triggered poller would report it every turn.
void StreamTransport::update_interest() {
  if (!watch_) return;
  int st = state();
  uint32_t want = 0;
  if (!quiet_ && (st == K_IO_STATE_CONNECTED || st == K_IO_STATE_DISCONNECTING)) {
    if (!paused_) want |= k::ev::kRead;
    if (has_output()) want |= k::ev::kWrite;
  }
  if (Status s = watch_->set_interest(want); !s.ok()) fail(s.message());
}

// Needs a live watch. `got` may be true even when the result is false, since an earlier turn of
// the loop may have read something before the failure.
bool StreamTransport::fill_input(std::string* err, bool* got) {
  *got = false;
  uint8_t* buf = read_buffer();
  while (!eof_ && input_size() < kInputCap) {
    ssize_t n = sys_read(watch_->fd(), buf, kReadChunk);
    if (n > 0) {
      *got = true;
      if (units_) {
        // Each read becomes one entry, which keeps the borders between reports. A short one does
        // not end the loop, as its size says nothing about whether another waits.
        in_units_.emplace_back(buf, buf + n);
        unit_bytes_ += static_cast<size_t>(n);
      } else {
        in_.append(buf, static_cast<size_t>(n));
      }
      OPENSSL_cleanse(buf, static_cast<size_t>(n));  // the buffer outlives the connection
      // A byte stream that gave less than asked has been emptied: the poller, level-triggered,
      // reports what comes next, which saves the read that would only say so.
      if (!units_ && static_cast<size_t>(n) < kReadChunk) break;
      continue;
    }
    if (n == 0) {
      eof_ = true;
      break;
    }
    int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) break;
    if (is_hangup(e)) {
      eof_ = true;
      break;
    }
    *err = std::string(what()) + ": read: " + std::strerror(e);
    return false;
  }
  // Once set, kRead is no longer asked for, and the unread data waits in the kernel until read()
  // makes room.
  paused_ = input_size() >= kInputCap;
  return true;
}

ssize_t StreamTransport::write_once(const uint8_t* p, size_t n, std::string* err) {
  for (;;) {
    ssize_t w = sys_write(watch_->fd(), p, n);
    if (w >= 0) return w;
    int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      // Remembered so that on_fd() raises WRITE_READY when the output has gone; a write the fd
      // took at once raises none.
      backlog_ = true;
      return kFull;
    }
    *err = std::string(what()) + ": write: " + std::strerror(e);
    return kFailed;
  }
}

// A full fd is no failure: the result is true and *sent is less than `n`, and the caller keeps the
// rest.
bool StreamTransport::send_bytes(const uint8_t* p, size_t n, size_t* sent, std::string* err) {
  *sent = 0;
  while (*sent < n) {
    ssize_t w = write_once(p + *sent, n - *sent, err);
    if (w == kFailed) return false;
    if (w == kFull) break;
    *sent += static_cast<size_t>(w);
  }
  return true;
}

// For bytes, the part that went out is removed even on failure. A unit leaves the queue only after
// it was written whole.
bool StreamTransport::flush_output(std::string* err) {
  if (!units_) {
    size_t sent = 0;
    bool ok = send_bytes(out_.data(), out_.size(), &sent, err);
    out_.consume(sent);
    return ok;
  }
  while (!out_units_.empty()) {
    const std::vector<uint8_t>& u = out_units_.front();
    ssize_t w = write_once(u.data(), u.size(), err);
    if (w == kFailed) return false;
    if (w == kFull) break;
    // The rest cannot follow later, because the next write would start a new report.
    if (static_cast<size_t>(w) != u.size()) {
      *err = std::string(what()) + ": short write of a report";
      return false;
    }
    out_units_.pop_front();
  }
  return true;
}

void StreamTransport::on_fd(uint32_t ready) {
  int st = state();
  if (st == K_IO_STATE_CONNECTING) {
    on_connecting(ready);
    return;
  }
  if (st != K_IO_STATE_CONNECTED && st != K_IO_STATE_DISCONNECTING) return;
  if (ready & (k::ev::kRead | k::ev::kHangup | k::ev::kError)) {
    std::string err;
    bool got = false;
    bool ok = fill_input(&err, &got);
    // Raised before a failure or end is handled, so the last bytes are announced ahead of the
    // event that ends the session.
    if (got) raise(K_EVENT_READ);
    if (!ok) {
      fail(err);
      return;
    }
    if (eof_) {
      finish();
      return;
    }
    // With input just read, the error is left for a later turn: the poller reports it again.
    if (!got && (ready & k::ev::kError)) {
      fail(pending_error(watch_->fd()));
      return;
    }
    if (!got && (ready & k::ev::kHangup)) {
      finish();  // hung up without a readable end of file; it would be reported every turn
      return;
    }
  }
  if ((ready & k::ev::kWrite) && has_output()) {
    std::string err;
    if (!flush_output(&err)) {
      fail(err);
      return;
    }
  }
  // Reached also when there was nothing to flush. With the output gone, a waiting disconnect ends
  // here before its timer runs out.
  if (!has_output()) {
    if (state() == K_IO_STATE_DISCONNECTING) {
      finish();
      return;
    }
    if (backlog_) {
      backlog_ = false;
      raise(K_EVENT_WRITE_READY);
    }
  }
  update_interest();
}

// Buffered input comes first: K_IO_CLOSED is answered only when it is used up, so data ahead of an
// end of file is not lost.
int StreamTransport::read(void* buf, size_t* len) {
  if (!buf || !len || *len == 0) return K_IO_INVALID;
  int st = state();
  if (units_) {
    if (in_units_.empty()) {
      *len = 0;
      return eof_ || st >= K_IO_STATE_DISCONNECTED ? K_IO_CLOSED : K_IO_WOULDBLOCK;
    }
    // A report larger than the reader's room is cut, as hidraw does.
    std::vector<uint8_t>& u = in_units_.front();
    size_t n = std::min(u.size(), *len);
    std::memcpy(buf, u.data(), n);
    // The whole unit is subtracted, with the part that was cut off, or the count would never
    // return to 0.
    unit_bytes_ -= u.size();
    in_units_.pop_front();
    *len = n;
  } else {
    if (in_.empty()) {
      *len = 0;
      return eof_ || st >= K_IO_STATE_DISCONNECTED ? K_IO_CLOSED : K_IO_WOULDBLOCK;
    }
    *len = in_.take(buf, *len);
  }
  // Reading stops at 1 MiB and starts again only below 512 KiB, so a slow reader does not switch
  // the watch on and off with every call.
  if (paused_ && input_size() < kInputCap / 2) {
    paused_ = false;
    update_interest();
  }
  return K_IO_OK;
}

// K_IO_OK means all of *len was accepted, whether sent or kept. Nothing limits the kept output
// here; WRITE_READY tells a writer when it has drained.
int StreamTransport::write(const void* data, size_t* len) {
  if (!len) return K_IO_INVALID;
  int st = state();
  if (st >= K_IO_STATE_DISCONNECTING) {
    *len = 0;
    set_error(std::string(what()) + ": not connected");
    return K_IO_CLOSED;
  }
  if (*len == 0) return K_IO_OK;
  if (!data) return K_IO_INVALID;
  const auto* p = static_cast<const uint8_t*>(data);
  // False while connecting, or before start() has made a watch; the data is then kept and sent
  // after go_up().
  const bool now = st == K_IO_STATE_CONNECTED && watch_;
  std::string err;
  bool ok = true;
  if (units_) {
    out_units_.emplace_back(p, p + *len);
    if (now) ok = flush_output(&err);
  } else if (now && out_.empty()) {
    // Nothing waits before these bytes: they go straight to the fd and only the rest is kept.
    size_t sent = 0;
    ok = send_bytes(p, *len, &sent, &err);
    if (ok) out_.append(p + sent, *len - sent);
  } else {
    // Older output is still waiting, so the new bytes go behind it to keep the order.
    out_.append(p, *len);
    if (now) ok = flush_output(&err);
  }
  if (!ok) {
    fail(err);
    return K_IO_ERR;
  }
  if (now) update_interest();
  return K_IO_OK;
}

void StreamTransport::disconnect() {
  int st = state();
  if (st >= K_IO_STATE_DISCONNECTING) return;
  // Output kept for a connection that never came up has no way out, so it is dropped at once.
  if (st != K_IO_STATE_CONNECTED || !has_output()) {
    finish();
    return;
  }
  // Reading goes on in this state, so an end of file from the peer also finishes it. Otherwise it
  // ends with the last byte sent or after 5 seconds.
  set_state(K_IO_STATE_DISCONNECTING);
  linger_ = std::make_unique<LaneTimer>(conn(), [this] { finish(); });
  if (!linger_->start(kLingerMs)) {
    finish();
    return;
  }
  update_interest();
}

void StreamTransport::abort() {
  if (state() < K_IO_STATE_DISCONNECTED) finish();
}

// The watch stays but asks for neither reading nor writing, until a new watch() or reset_buffers()
// clears the mark.
void StreamTransport::quiesce() {
  quiet_ = true;
  update_interest();
}

// Lets go of the timer and the watch without a change of state or an event.
void StreamTransport::close() {
  linger_.reset();
  stop_watch();
}

}  // namespace k::net
