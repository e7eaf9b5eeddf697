#pragma once
// The transport of a connection over one fd: TCP sockets, serial ports, hidraw devices.
//
// Input is read into the transport as the fd becomes readable (up to a cap, after which it stops
// watching for input until the reader catches up) and raised as READ; output the fd does not
// take is kept and sent as it becomes writable, with WRITE_READY once it is all out. In unit
// mode (hidraw) each read of the fd is one unit handed out whole, and each write is one unit.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/byte_queue.h"
#include "net/conn.h"
#include "net/fd_watch.h"
#include "net/fifo.h"
#include "net/lane_timer.h"

namespace k::net {

class StreamTransport : public Transport, public FdHandler {
 public:
  StreamTransport(std::string name, bool units) : Transport(std::move(name)), units_(units) {}
  ~StreamTransport() override;

  int read(void* buf, size_t* len) override;
  int write(const void* data, size_t* len) override;
  void disconnect() override;
  void abort() override;
  void quiesce() override;
  void close() override;
  void on_fd(uint32_t ready) override;
  bool whole_writes() const override { return units_; }

 protected:
  virtual ssize_t sys_read(int fd, void* buf, size_t n);
  virtual ssize_t sys_write(int fd, const void* data, size_t n);
  // Readiness while CONNECTING (a TCP connect in progress).
  virtual void on_connecting(uint32_t ready) { (void)ready; }
  // Whether a failed read with `err` means the peer hung up (DISCONNECTED) rather than an error.
  virtual bool is_hangup(int err) const {
    (void)err;
    return false;
  }
  // The text of an error the fd reports without a failing call.
  virtual std::string pending_error(int fd) const;
  // What kind of thing the fd is, for messages ("connection", "serial port", ...).
  virtual const char* what() const { return "connection"; }

  // Watches `fd` (taken over) for `interest`; false after failing the transport.
  bool watch(int fd, uint32_t interest);
  // The fd is up: CONNECTED, and whatever was written meanwhile goes out.
  void go_up();
  void fail(std::string text);  // ERROR
  void finish();                // DISCONNECTED
  void stop_watch();
  void reset_buffers();
  FdWatch* watch_ = nullptr;

 private:
  size_t input_size() const { return units_ ? unit_bytes_ : in_.size(); }
  bool has_output() const { return units_ ? !out_units_.empty() : !out_.empty(); }
  // Reads what the fd has, up to the cap. False with *err set on failure.
  bool fill_input(std::string* err, bool* got);
  bool flush_output(std::string* err);
  // One write of the fd, retried when interrupted: the count written, or kFull (the fd takes
  // nothing now) or kFailed (*err set).
  static constexpr ssize_t kFull = -1, kFailed = -2;
  ssize_t write_once(const uint8_t* p, size_t n, std::string* err);
  // Writes what the fd takes of `n` bytes at `p`; *sent gets the count. False on failure.
  bool send_bytes(const uint8_t* p, size_t n, size_t* sent, std::string* err);
  void update_interest();

  const bool units_;
  ByteQueue in_, out_;
  Fifo<std::vector<uint8_t>> in_units_, out_units_;
  size_t unit_bytes_ = 0;
  bool eof_ = false;
  bool paused_ = false;
  bool quiet_ = false;
  bool backlog_ = false;  // output waited for the fd since the last WRITE_READY
  std::unique_ptr<LaneTimer> linger_;
};

}  // namespace k::net
