#pragma once
// The message layers' C++ side. The layers reach their device only through a LayerLink, so they
// run against a device record (messaging_api.cc adapts KD_dev_t) or a test's own link alike.
//
// What the exported KD_messaging_* calls read of the device record: `messaging_type`,
// `messaging` (KD_messaging_fan_t* for framed devices, the driver's KD_messaging_table_t* for
// table devices), `read_parser` (the unread bytes, a K_buf_t*), `op_timer`, `log`, and the
// write path KD_dev_add_write / KD_dev_has_write_data / KD_dev_clear_write_data. They are
// called on the device's loop and never under `io_lock` (the layer writes ACKs while it reads).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "kbase/buf.h"
#include "kbase/event.h"
#include "kbase/parser.h"
#include "kdevices/kd_enums.h"
#include "kdevices/kd_messaging.h"

#ifndef KD_INTERNAL
// Internal names that the framework's tests reach: exported, declared in no public header.
#define KD_INTERNAL __attribute__((visibility("default")))
#endif

namespace kd {

// What a message layer needs of its device.
class KD_INTERNAL LayerLink {
 public:
  // Writes raw bytes on the connection (KD_dev_add_write without metadata); false if refused.
  virtual bool write(const uint8_t* data, size_t len) = 0;
  virtual bool has_write_data() = 0;
  virtual void clear_write_data() = 0;
  // The bytes read from the connection and not consumed yet.
  virtual K_buf_t* unread() = 0;
  // Starts the running operation's step timer; when it fires the operation ends with TIMEOUT.
  virtual void start_op_timer(int64_t ms) = 0;
  virtual void log(KD_loglevel_t tag, const char* text) = 0;

 protected:
  ~LayerLink() = default;
};

// The framed ACK/NAK layer: STX payload ETX LRC, at most one data frame unacknowledged.
// Only an ACK or a valid frame from the peer acknowledges the outstanding frame and stops the
// resend timer. Resends after a NAK count towards the limit as resends after silence do; at the
// limit the operation's step timer is started with 1 ms, so no peer keeps the layer waiting.
// A frame whose payload passes the largest message is dropped as garbage as soon as it does, so
// the unread bytes never hold more than one such message and the frame's last read.
class KD_INTERNAL FanLayer {
 public:
  static constexpr uint8_t kAck = 0x06;
  static constexpr uint8_t kNak = 0x15;
  static constexpr unsigned kResendLimit = 3;
  static constexpr int64_t kDefaultAckWaitMs = 1000;
  static constexpr size_t kDefaultMaxPayload = 65536;

  explicit FanLayer(LayerLink* link) : link_(link) {}
  ~FanLayer();
  FanLayer(const FanLayer&) = delete;
  FanLayer& operator=(const FanLayer&) = delete;

  void set_ack_wait(int64_t ms) { ack_wait_ms_ = ms; }
  int64_t ack_wait() const { return ack_wait_ms_; }
  // The largest payload the peer sends; 0 keeps the default.
  void set_max_payload(size_t n) { max_payload_ = n ? n : kDefaultMaxPayload; }
  size_t max_payload() const { return max_payload_; }
  // (Re)creates the resend timer on `el`, stopped: when the connection comes up.
  void setup_timer(K_event_loop_t* el);

  void add_message(const uint8_t* data, size_t len);
  // With `resend` the last frame goes out again; otherwise the next queued one, when allowed.
  void write_message(bool resend);
  void write_ack_nak(bool ack);
  // Takes ACKs, NAKs and frames from the link's unread bytes.
  void record_message();
  // The next payload as a new parser (the caller destroys it), or null; see kd_messaging.h.
  K_parser_t* get_message(bool* acked);
  bool get_ack();

  bool has_read_messages() const { return !read_q_.empty(); }
  bool has_write_messages() const { return !write_q_.empty(); }
  void set_can_write(bool flag) { may_send_ = flag; }
  // Idle with nothing queued; the device's pending writes are dropped too.
  void clear_pending();

  // For tests.
  bool may_send() const { return may_send_; }
  unsigned resend_count() const { return resend_count_; }
  bool resend_timer_running() const;

 private:
  struct Entry {
    bool ack;                      // an ACK marker; else a payload
    std::vector<uint8_t> payload;
  };
  static void on_timer(K_event_loop_t* el, int type, K_io_t* io, void* arg);
  void on_resend_timer();
  void send_next();
  void resend_last();
  // A resend that counts towards the limit; at the limit the operation times out. `silence`:
  // the ACK wait ran out (else the peer refused the frame).
  void counted_resend(bool silence);
  // Drops the first `n` unread bytes, the start of an oversized frame.
  void drop_oversized(K_buf_t* in, size_t n);
  // Drops what stays of an oversized frame from the front of `in`; false when all was dropped.
  bool discard_rest(K_buf_t* in);
  void start_timer();
  void stop_timer();
  void logf(KD_loglevel_t tag, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

  LayerLink* link_;
  std::vector<uint8_t> last_;  // the last data frame sent, whole
  bool outstanding_ = false;   // last_ waits for its ACK
  std::deque<std::vector<uint8_t>> write_q_;
  std::deque<Entry> read_q_;
  bool may_send_ = true;
  unsigned resend_count_ = 0;
  int64_t ack_wait_ms_ = kDefaultAckWaitMs;
  size_t max_payload_ = kDefaultMaxPayload;
  // What is left of an oversized frame: its bytes up to the ETX, then the LRC byte.
  enum class Discard { kNone, kToEtx, kLrc };
  Discard discard_ = Discard::kNone;
  K_event_timer_t* timer_ = nullptr;
};

// The passthrough layer over a link.
namespace passthrough {
KD_INTERNAL void add_message(LayerLink& link, const uint8_t* data, size_t len);
// Every unread byte as one message (consumed), or null when there is none.
KD_INTERNAL K_parser_t* get_message(LayerLink& link);
KD_INTERNAL bool has_read_messages(LayerLink& link);
KD_INTERNAL bool has_write_messages(LayerLink& link);
KD_INTERNAL void clear_pending(LayerLink& link);
}  // namespace passthrough

// For the device record: (re)creates a framed device's resend timer on `el`, as part of
// KD_dev_setup_queued_tasks. Nothing for other kinds.
KD_INTERNAL void messaging_setup_timers(KD_dev_t* dev, K_event_loop_t* el) noexcept;
// For a framed driver's create function: the ACK wait in milliseconds.
KD_INTERNAL void fan_set_ack_wait(KD_dev_t* dev, int64_t ms) noexcept;
// For a framed driver's create function: the family's largest payload in bytes.
KD_INTERNAL void fan_set_max_payload(KD_dev_t* dev, size_t n) noexcept;

}  // namespace kd
