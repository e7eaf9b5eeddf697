// The in-memory test transport: two endpoints joined by a pipe of byte units.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kbase/io.h"
#include "net/conn.h"
#include "net/io_api.h"

namespace k::net {
namespace {

// Joins two connections in memory: what one end writes lands in the other's inbox, as a byte
// stream, HID reports or BLE values. Both MemoryEnds share one Pipe, and end me_ reads side[me_]
// and fills side[1 - me_] under the pipe's mutex. After a write or an ending the peer gets a kick,
// a task posted to its connection that raises the read or disconnect event there. Events are
// raised and kicks posted with the mutex released. K_io_memory_pair builds both ends and then sets
// their owners, without which no kick is sent.
struct Pipe {
  struct Side {
    std::deque<std::vector<uint8_t>> inbox;  // what this side has to read
    std::deque<K_io_ble_value_meta_t> metas;  // BLE: one per inbox value
    size_t head = 0;                         // bytes of inbox.front() already read
    Conn* owner = nullptr;                   // until the endpoint is torn down
    bool started = false;                    // on its lane, so kicks can be posted
    bool closed = false;                     // this side has ended
    // A kick has been posted and has not run yet; further writes rely on it instead of posting
    // more.
    bool kick_pending = false;
    // HID report sizes as this side sees them; one side's input size is the other's output size.
    size_t in_report = 0;
    size_t out_report = 0;
  };

  std::mutex mu;
  Side side[2];  // guarded by mu
  // From here on the fields are filled in by K_io_memory_pair before the endpoints exist and do
  // not change later, so they may be read without the mutex.
  int flavour = K_IO_MEMORY_STREAM;
  size_t mtu = 20;
  std::string service, characteristic, notify;
  // Its pointers lead into the three strings above, so those must stay unchanged while the pipe
  // lives.
  K_io_ble_meta_t meta{};
};

class MemoryEnd : public Transport {
 public:
  MemoryEnd(std::shared_ptr<Pipe> pipe, int me)
      : Transport("MEMORY"), pipe_(std::move(pipe)), me_(me) {}

  void start() override {
    bool data, peer_closed;
    {
      std::lock_guard<std::mutex> lk(pipe_->mu);
      Pipe::Side& s = pipe_->side[me_];
      // Marking the side started and looking at the inbox happen under one lock. A write before
      // this point posted no kick and is found here; a write after it posts one.
      s.started = true;
      data = !s.inbox.empty();
      peer_closed = pipe_->side[1 - me_].closed;
    }
    set_state(K_IO_STATE_CONNECTED);
    raise(K_EVENT_CONNECTED);
    // The read event goes before the disconnect, so the reader hears of waiting data first.
    if (data) raise(K_EVENT_READ);
    if (peer_closed) end();
  }

  int read(void* buf, size_t* len) override {
    if (!buf || !len || *len == 0) return K_IO_INVALID;
    auto* out = static_cast<uint8_t*>(buf);
    std::lock_guard<std::mutex> lk(pipe_->mu);
    Pipe::Side& s = pipe_->side[me_];
    // The ending is looked at only when the inbox is empty, so everything the peer sent before it
    // left can still be read.
    if (s.inbox.empty()) {
      *len = 0;
      return pipe_->side[1 - me_].closed || state() >= K_IO_STATE_DISCONNECTED ? K_IO_CLOSED
                                                                               : K_IO_WOULDBLOCK;
    }
    size_t room = *len, got = 0;
    if (pipe_->flavour == K_IO_MEMORY_HID) {
      // One whole report per read, cut to the reader's room as hidraw does.
      const std::vector<uint8_t>& u = s.inbox.front();
      // What does not fit is lost with the report: a 64-byte report read into 8 bytes yields 8 and
      // drops 56.
      got = std::min(room, u.size());
      std::memcpy(out, u.data(), got);
      s.inbox.pop_front();
    } else {
      while (got < room && !s.inbox.empty()) {
        const std::vector<uint8_t>& u = s.inbox.front();
        // A stream read may span several writes. With 3 and 5 bytes queued and room for 6, it
        // takes the 3, then 3 of the next, and leaves head at 3 for the following read.
        size_t n = std::min(room - got, u.size() - s.head);
        std::memcpy(out + got, u.data() + s.head, n);
        got += n;
        s.head += n;
        if (s.head == u.size()) {
          s.inbox.pop_front();
          if (!s.metas.empty()) s.metas.pop_front();
          s.head = 0;
        }
        // A value larger than the buffer continues in the next read: 20 bytes read 8 at a time
        // come as 8, 8 and 4. An empty value gives K_IO_OK with length 0.
        if (pipe_->flavour == K_IO_MEMORY_BLE) break;  // one value per read
      }
    }
    *len = got;
    return K_IO_OK;
  }

  int write(const void* data, size_t* len) override {
    if (!len) return K_IO_INVALID;
    if (state() >= K_IO_STATE_DISCONNECTING) {
      *len = 0;
      return K_IO_CLOSED;
    }
    if (*len == 0) return K_IO_OK;
    if (!data) return K_IO_INVALID;
    // A count of 3 lets two writes through and fails the third, and 0 means no failure is due.
    // Empty writes have returned already and are not counted.
    unsigned f = fail_after_.load();
    if (f != 0) {
      fail_after_.store(f - 1);
      if (f == 1) {
        *len = 0;
        fail("memory transport: injected write failure");
        return K_IO_ERR;
      }
    }
    const auto* p = static_cast<const uint8_t*>(data);
    const size_t n = *len;
    const int r = to_peer([&](Pipe::Side& peer) {
      if (pipe_->flavour == K_IO_MEMORY_HID && pipe_->side[me_].out_report > 0) {
        size_t rs = pipe_->side[me_].out_report;
        // Each report has the full size, with the last one padded with zeros: 20 bytes at a report
        // size of 8 make three reports, the third holding 4 bytes and 4 zeros. With a report size
        // of 0 the whole write becomes one unit below.
        for (size_t off = 0; off < n; off += rs) {
          std::vector<uint8_t> report(rs, 0);
          std::memcpy(report.data(), p + off, std::min(rs, n - off));
          peer.inbox.push_back(std::move(report));
        }
      } else if (pipe_->flavour == K_IO_MEMORY_BLE) {
        const K_io_ble_value_meta_t meta = plain_meta();
        // Splits at the mtu, so 50 bytes at 20 become values of 20, 20 and 10, each with its own
        // meta so that the two queues stay in step. The mtu is never 0, as K_io_memory_pair puts
        // 20 in its place.
        for (size_t off = 0; off < n; off += pipe_->mtu) {
          size_t c = std::min(pipe_->mtu, n - off);
          peer.inbox.emplace_back(p + off, p + off + c);
          peer.metas.push_back(meta);
        }
      } else {
        peer.inbox.emplace_back(p, p + n);
      }
    });
    // A write is taken whole or not at all, so on failure the count is zero.
    if (r != K_IO_OK) *len = 0;
    return r;
  }

  void disconnect() override { end_here(); }
  void abort() override { end_here(); }

  void close() override {
    Conn* kick;
    {
      std::lock_guard<std::mutex> lk(pipe_->mu);
      // Cleared under the mutex, so the peer's next take_kick cannot take a reference to a
      // connection that is being torn down.
      pipe_->side[me_].owner = nullptr;
      pipe_->side[me_].closed = true;
      kick = take_kick(pipe_->side[1 - me_]);
    }
    post_kick(kick);
  }

  size_t hid_input_size() const override {
    return pipe_->flavour == K_IO_MEMORY_HID ? pipe_->side[me_].in_report : 0;
  }
  size_t hid_output_size() const override {
    return pipe_->flavour == K_IO_MEMORY_HID ? pipe_->side[me_].out_report : 0;
  }
  const K_io_ble_meta_t* ble_meta() const override {
    return pipe_->flavour == K_IO_MEMORY_BLE ? &pipe_->meta : nullptr;
  }
  int ble_read_value(void* buf, size_t* len, K_io_ble_value_meta_t* meta) override {
    if (pipe_->flavour != K_IO_MEMORY_BLE) return K_IO_INVALID;
    std::lock_guard<std::mutex> lk(pipe_->mu);
    Pipe::Side& s = pipe_->side[me_];
    if (s.inbox.empty()) {
      *len = 0;
      return pipe_->side[1 - me_].closed || state() >= K_IO_STATE_DISCONNECTED ? K_IO_CLOSED
                                                                               : K_IO_WOULDBLOCK;
    }
    const std::vector<uint8_t>& u = s.inbox.front();
    const size_t n = std::min(*len, u.size() - s.head);
    if (n > 0) std::memcpy(buf, u.data() + s.head, n);
    *len = n;
    *meta = s.metas.empty() ? plain_meta() : s.metas.front();
    // Unlike read, this drops the whole value even if the buffer held only part of it. The copy
    // has to come first, since u refers to the front element.
    s.inbox.pop_front();
    if (!s.metas.empty()) s.metas.pop_front();
    s.head = 0;
    return K_IO_OK;
  }

  int ble_write_value(const void* data, size_t len, const K_io_ble_value_meta_t* meta) override {
    if (pipe_->flavour != K_IO_MEMORY_BLE) return K_IO_INVALID;
    if (state() >= K_IO_STATE_DISCONNECTING) return K_IO_CLOSED;
    const auto* p = static_cast<const uint8_t*>(data);
    return to_peer([&](Pipe::Side& peer) {
      // The value goes over as a single unit, whatever the mtu is.
      peer.inbox.emplace_back(p, p + len);
      peer.metas.push_back(*meta);
    });
  }

  int fail_write(unsigned nth) override {
    fail_after_.store(nth);
    return K_IO_OK;
  }

  void set_owner(Conn* c) {
    std::lock_guard<std::mutex> lk(pipe_->mu);
    pipe_->side[me_].owner = c;
  }

 private:
  // Hands values to the peer (`fill` runs with the pipe locked) and tells it; K_IO_CLOSED when
  // the peer has gone.
  template <typename Fill>
  int to_peer(Fill fill) {
    Conn* kick = nullptr;
    {
      std::lock_guard<std::mutex> lk(pipe_->mu);
      Pipe::Side& peer = pipe_->side[1 - me_];
      if (peer.closed) {
        set_error("memory transport: the peer has gone");
        return K_IO_CLOSED;
      }
      fill(peer);
      // Taken under the same lock as the fill, so kick_pending always matches what is in the
      // inbox.
      kick = take_kick(peer);
    }
    post_kick(kick);
    return K_IO_OK;
  }

  // The meta of a plain write's values.
  K_io_ble_value_meta_t plain_meta() const {
    K_io_ble_value_meta_t m{};
    // Side 1 writes under the notify name and side 0 under the characteristic name. Names too long
    // for the meta's arrays are cut by snprintf.
    const std::string& c = me_ == 1 ? pipe_->notify : pipe_->characteristic;
    std::snprintf(m.service, sizeof m.service, "%s", pipe_->service.c_str());
    std::snprintf(m.characteristic, sizeof m.characteristic, "%s", c.c_str());
    m.read_type = pipe_->meta.read_type;
    m.write_type = pipe_->meta.write_type;
    return m;
  }

  // With the pipe locked: the endpoint to tell, with a reference, unless it is told already.
  static Conn* take_kick(Pipe::Side& s) {
    // A side that has not started needs no kick, because start looks at the inbox itself.
    if (!s.owner || !s.started || s.kick_pending) return nullptr;
    s.kick_pending = true;
    // The reference is taken while the mutex keeps the owner from being cleared; post_kick gives
    // it back.
    s.owner->ref();
    return s.owner;
  }

  static void post_kick(Conn* c) {
    if (!c) return;
    // The cast holds because owners are set only by K_io_memory_pair, on connections whose
    // transport is a MemoryEnd.
    c->post([c] { static_cast<MemoryEnd*>(c->transport())->on_kick(); });
    c->unref();
  }

  void on_kick() {
    bool data, peer_closed;
    {
      std::lock_guard<std::mutex> lk(pipe_->mu);
      Pipe::Side& s = pipe_->side[me_];
      // Cleared in the same locked step that looks at the inbox, so a write arriving later posts a
      // new kick and goes unnoticed by neither.
      s.kick_pending = false;
      data = !s.inbox.empty();
      peer_closed = pipe_->side[1 - me_].closed;
    }
    if (state() != K_IO_STATE_CONNECTED) return;
    if (data) raise(K_EVENT_READ);
    if (peer_closed) end();
  }

  // The peer went: what it sent stays readable.
  void end() {
    set_state(K_IO_STATE_DISCONNECTED);
    raise(K_EVENT_DISCONNECTED);
  }

  void end_here() {
    // A second disconnect or abort does nothing, and so raises no second event.
    if (state() >= K_IO_STATE_DISCONNECTED) return;
    Conn* kick;
    {
      std::lock_guard<std::mutex> lk(pipe_->mu);
      pipe_->side[me_].closed = true;
      kick = take_kick(pipe_->side[1 - me_]);
    }
    post_kick(kick);
    end();
  }

  void fail(std::string text) {
    set_error(std::move(text));
    set_state(K_IO_STATE_ERROR);
    Conn* kick;
    {
      std::lock_guard<std::mutex> lk(pipe_->mu);
      pipe_->side[me_].closed = true;
      kick = take_kick(pipe_->side[1 - me_]);
    }
    post_kick(kick);
    raise(K_EVENT_ERROR);
  }

  std::shared_ptr<Pipe> pipe_;
  const int me_;
  std::atomic<unsigned> fail_after_{0};
};

}  // namespace
}  // namespace k::net

extern "C" {

K_EXPORT int K_io_memory_pair(const K_io_memory_opts_t* opts, K_io_t** a, K_io_t** b, char* errbuf,
                              size_t errlen) noexcept {
  using namespace k::net;
  if (a) *a = nullptr;
  if (b) *b = nullptr;
  if (!a || !b) {
    k::copy_text("memory pair: no place for the endpoints", errbuf, errlen);
    return K_IO_INVALID;
  }
  K_io_memory_opts_t o{};
  if (opts) o = *opts;
  if (o.flavour < K_IO_MEMORY_STREAM || o.flavour > K_IO_MEMORY_BLE) {
    k::copy_text("memory pair: unknown flavour", errbuf, errlen);
    return K_IO_INVALID;
  }
  auto pipe = std::make_shared<Pipe>();
  pipe->flavour = o.flavour;
  pipe->mtu = o.ble_mtu ? o.ble_mtu : 20;
  // The sizes are crossed. With input 8 and output 4, side 0 reads 8-byte reports and writes
  // 4-byte ones, while side 1 writes 8 and reads 4.
  pipe->side[0].in_report = pipe->side[1].out_report = o.hid_input_report_size;
  pipe->side[0].out_report = pipe->side[1].in_report = o.hid_output_report_size;
  pipe->service = o.ble.service ? o.ble.service : "";
  pipe->characteristic = o.ble.characteristic ? o.ble.characteristic : "";
  pipe->notify = o.ble.notify ? o.ble.notify : "";
  // Filled in after the strings are in their final place, since assigning to them later could
  // leave these pointers dangling.
  pipe->meta = K_io_ble_meta_t{pipe->service.c_str(), pipe->characteristic.c_str(),
                               pipe->notify.c_str(), o.ble.write_type, o.ble.read_type};
  auto ta = std::make_unique<MemoryEnd>(pipe, 0);
  auto tb = std::make_unique<MemoryEnd>(pipe, 1);
  MemoryEnd* ra = ta.get();
  MemoryEnd* rb = tb.get();
  K_io_s* ca = new_conn(std::move(ta), errbuf, errlen);
  if (!ca) return K_IO_ERR;
  K_io_s* cb = new_conn(std::move(tb), errbuf, errlen);
  if (!cb) {
    // The first connection goes too, so a caller never gets half a pair.
    ca->destroy();
    return K_IO_ERR;
  }
  // Both connections exist by now; until its owner is set, a side gets no kicks.
  ra->set_owner(ca);
  rb->set_owner(cb);
  *a = ca;
  *b = cb;
  return K_IO_OK;
}

}  // extern "C"
