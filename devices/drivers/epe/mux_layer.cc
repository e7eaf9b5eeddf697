// "EPEMUX": HTTP over a connection the terminal opened to the IP device server. After a hello
// that gives each side's largest frame, requests go out as numbered data frames, each written
// once the terminal acknowledged the one before, and responses come in as data frames that the
// layer acknowledges.

#include <cstdio>
#include <cstring>
#include <deque>
#include <new>
#include <vector>

#include "drivers/epe/driver.h"
#include "drivers/epe/replies.h"
#include "kdevices/kd_export.h"

namespace kd::epe {
namespace {

// Sits as one layer in a K_io stack and turns the framed connection below into a plain byte stream
// for the layer above. Until the hello is done, mux_event feeds events to run_hello and holds back
// the connected event. After that a read event goes through mux_on_read and parse_frames into
// read_buffer, which mux_read empties, while mux_write cuts a request into frames that pump sends
// as acknowledgements arrive. The callbacks share one Mux, passed as the layer handle, and its
// flags decide when the next frame or request may go.
constexpr int64_t kHelloMs = 5000;
constexpr size_t kHelloLen = 6;
constexpr size_t kHelloChunk = 16;
constexpr size_t kReadChunk = 8192;
constexpr uint8_t kOpHello = 0x00;
constexpr uint8_t kOpDataOut = 0x01;
constexpr uint8_t kOpDataIn = 0x02;
constexpr uint8_t kOpClose = 0x03;
constexpr uint8_t kOpAck = 0x04;
constexpr uint8_t kVersion = 0x01;
// A data frame is at most as large as the largest response the HTTP layer reads.
constexpr uint64_t kMaxFrame = kMaxBodyBytes;

enum class State { kConnecting, kConnected, kDisconnected, kError };

// One per K_io_t, created by add_mux_layer and freed by mux_destroy. Input moves from `in` to
// read_buffer as frames are parsed; output waits in hello, acks or out until the layer below takes
// it.
struct Mux {
  K_io_t* io = nullptr;
  int index = -1;
  K_event_timer_t* hello_timer = nullptr;
  std::vector<uint8_t> in;  // read, not yet parsed
  std::vector<uint8_t> read_buffer;
  std::vector<uint8_t> acks;   // acknowledgements waiting to go out
  std::vector<uint8_t> hello;  // the hello answer still to go out
  // Payload bytes of the current data frame still to come; at 0 the next byte of `in` is an
  // opcode.
  uint64_t in_remaining = 0;
  uint8_t in_id = 0;
  uint64_t peer_max = 0;
  // Set once the hello answer is fully written; hello_parsed is set earlier, when the terminal's
  // hello was accepted, so the two differ while the answer is partly out.
  bool hello_done = false;
  bool hello_parsed = false;
  State state = State::kConnecting;
  char error[256] = "";
  // Shared by the frames of one request and raised by mux_write, so the first request uses 1 and
  // 255 is followed by 0.
  uint8_t out_id = 0;
  std::deque<std::vector<uint8_t>> out;  // frames of the current request
  size_t front_written = 0;              // bytes of out.front() already written
  bool may_start = false;                // the front frame may be started
  // True when a new request may be taken: mux_write clears it, and the acknowledgement of the last
  // frame sets it again.
  bool can_write = false;
};

uint32_t be32(const uint8_t* p) {
  // Most significant byte first: 00 00 10 00 gives 4096. The bytes are widened before the shift,
  // since an int could not hold a high byte moved by 24.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void put_be32(std::vector<uint8_t>* v, uint64_t n) {
  for (int shift = 24; shift >= 0; shift -= 8) v->push_back(static_cast<uint8_t>(n >> shift));
}

void set_error(Mux* m, const char* fmt, unsigned value = 0) {
  std::snprintf(m->error, sizeof m->error, fmt, value);
}

// Ends the connection with the error text set.
bool mux_fail(Mux* m) {
  // A more exact text set earlier is kept. The result is true so that event handlers can return it
  // as consumed.
  if (m->error[0] == '\0') set_error(m, "MUX: Read failed for unknown reason");
  if (m->hello_timer != nullptr) K_event_timer_stop(m->hello_timer);
  m->state = State::kError;
  K_io_layer_soft_event(m->io, m->index, K_EVENT_ERROR);
  return true;
}

// Writes what the layer below takes of `bytes` from `*done`; true when all of it went.
bool write_some(Mux* m, const std::vector<uint8_t>& bytes, size_t* done) {
  while (*done < bytes.size()) {
    size_t n = bytes.size() - *done;
    const int rc = K_io_layer_write(m->io, m->index - 1, bytes.data() + *done, &n);
    if (rc != K_IO_OK || n == 0) return false;
    *done += n;
  }
  return true;
}

// Writes in frame order: the rest of a frame begun, then acknowledgements, then the next frame
// when the terminal has acknowledged the one before.
void pump(Mux* m) {
  // A frame once begun must be finished first, because an acknowledgement placed inside it would
  // be read as its payload.
  if (m->front_written > 0 && !m->out.empty()) {
    if (!write_some(m, m->out.front(), &m->front_written)) return;
    m->out.pop_front();
    m->front_written = 0;
  }
  if (!m->acks.empty()) {
    size_t done = 0;
    const bool all = write_some(m, m->acks, &done);
    // Only the written part is dropped. If half of an acknowledgement went out, its other byte
    // stays at the front and no new frame starts before it.
    m->acks.erase(m->acks.begin(), m->acks.begin() + static_cast<std::ptrdiff_t>(done));
    if (!all) return;
  }
  if (m->may_start && !m->out.empty()) {
    m->may_start = false;
    if (write_some(m, m->out.front(), &m->front_written)) {
      m->out.pop_front();
      m->front_written = 0;
    } else if (m->front_written == 0) {
      m->may_start = true;  // nothing taken: start it again on write-ready
    }
  }
}

void queue_ack(Mux* m, uint8_t id) {
  m->acks.push_back(kOpAck);
  m->acks.push_back(id);
  pump(m);
}

// ---- Hello ----

void on_hello_timer(K_event_loop_t*, int, K_io_t*, void* arg) {
  auto* m = static_cast<Mux*>(arg);
  K_event_timer_stop(m->hello_timer);
  if (m->state != State::kConnecting || m->hello_done) return;
  set_error(m, "Timeout during OP_HELLO initialization");
  mux_fail(m);
}

void hello_finished(Mux* m) {
  m->in.clear();
  // These are set before the events are raised, because mux_read and mux_write turn callers away
  // until hello_done is true.
  m->hello_done = true;
  m->can_write = true;
  K_event_timer_stop(m->hello_timer);
  m->state = State::kConnected;
  K_io_layer_soft_event(m->io, m->index, K_EVENT_CONNECTED);
  K_io_layer_soft_event(m->io, m->index, K_EVENT_WRITE_READY);
}

// One step of the hello on any event before it is done; the event is consumed.
bool run_hello(Mux* m) {
  // After the hello was accepted, later events skip the read and only push out the rest of the
  // answer.
  if (!m->hello_parsed) {
    for (;;) {
      uint8_t chunk[kHelloChunk];
      size_t n = sizeof chunk;
      const int rc = K_io_layer_read(m->io, m->index - 1, chunk, &n);
      if (rc == K_IO_WOULDBLOCK || (rc == K_IO_OK && n == 0)) break;
      if (rc != K_IO_OK) return mux_fail(m);
      m->in.insert(m->in.end(), chunk, chunk + n);
    }
    if (m->in.size() < kHelloLen) return true;
    if (m->in.size() > kHelloLen) {
      set_error(m, "MUX: OP_HELLO extraneous data");
      return mux_fail(m);
    }
    if (m->in[0] != kOpHello) {
      set_error(m, "MUX: OP_HELLO unexpected OP_CODE (0x%2x)", m->in[0]);
      return mux_fail(m);
    }
    if (m->in[1] != kVersion) {
      set_error(m, "MUX: OP_HELLO unsupported protocol version (0x%2x)", m->in[1]);
      return mux_fail(m);
    }
    m->peer_max = be32(&m->in[2]);
    // A zero size would leave the loop in mux_write cutting empty frames without end.
    if (m->peer_max == 0) {
      set_error(m, "MUX: OP_HELLO message buffer length is 0");
      return mux_fail(m);
    }
    m->hello_parsed = true;
    m->in.clear();
    m->hello = {kOpHello, kVersion, 0xFF, 0xFF, 0xFF, 0xFF};
  }
  size_t done = 0;
  const bool all = write_some(m, m->hello, &done);
  m->hello.erase(m->hello.begin(), m->hello.begin() + static_cast<std::ptrdiff_t>(done));
  if (all) hello_finished(m);
  return true;
}

// ---- Frames ----

// Moves payload of the current data frame into the read buffer; true when any moved.
bool take_payload(Mux* m) {
  const size_t n = static_cast<size_t>(std::min<uint64_t>(m->in_remaining, m->in.size()));
  if (n == 0) return false;
  m->read_buffer.insert(m->read_buffer.end(), m->in.begin(),
                        m->in.begin() + static_cast<std::ptrdiff_t>(n));
  m->in.erase(m->in.begin(), m->in.begin() + static_cast<std::ptrdiff_t>(n));
  m->in_remaining -= n;
  // Acknowledged only when the whole payload has been moved, so a frame spread over several reads
  // gets one acknowledgement.
  if (m->in_remaining == 0) queue_ack(m, m->in_id);
  return true;
}

// Parses the frames read so far; false with the error text set for a protocol fault.
bool parse_frames(Mux* m, bool* payload) {
  for (;;) {
    if (m->in_remaining > 0) {
      *payload = take_payload(m) || *payload;
      if (m->in_remaining > 0) return true;
    }
    if (m->in.empty()) return true;
    switch (m->in[0]) {
      case kOpDataIn: {
        // The header is opcode, id and length: 02 07 00 00 01 2C announces 300 bytes under id 7. A
        // partial header waits in `in`.
        if (m->in.size() < 6) return true;
        m->in_id = m->in[1];
        const uint64_t len = be32(&m->in[2]);
        if (len > kMaxFrame) {
          set_error(m, "MUX: Message length over limit");
          return false;
        }
        m->in.erase(m->in.begin(), m->in.begin() + 6);
        // An empty frame has no payload for take_payload to finish, so it is acknowledged here.
        if (len == 0) {
          queue_ack(m, m->in_id);
        } else {
          m->in_remaining = len;
        }
        break;
      }
      case kOpAck: {
        if (m->in.size() < 2) return true;
        const uint8_t id = m->in[1];
        m->in.erase(m->in.begin(), m->in.begin() + 2);
        // An acknowledgement for another id belongs to no frame of the current request and is
        // dropped.
        if (id != m->out_id) break;
        if (!m->out.empty()) {
          m->may_start = true;
          pump(m);
        } else if (m->front_written == 0) {
          m->can_write = true;
          K_io_layer_soft_event(m->io, m->index, K_EVENT_WRITE_READY);
        }
        break;
      }
      case kOpClose: {
        if (m->in.size() < 3) return true;
        const uint8_t reason = m->in[2];
        m->in.erase(m->in.begin(), m->in.begin() + 3);
        if (reason == 2) {
          set_error(m, "MUX: Connection closed due to write error");
          return false;
        }
        if (reason == 3) {
          set_error(m, "MUX: HTTP request forcibly aborted due to MUX protocol violation error");
          return false;
        }
        break;
      }
      default:
        // The length of an unknown frame cannot be told, so the start of the next one is lost and
        // the connection has to end.
        set_error(m, "MUX: Unknown OP code (0x%2x)", m->in[0]);
        return false;
    }
  }
}

bool mux_on_read(Mux* m) {
  for (;;) {
    uint8_t chunk[kReadChunk];
    size_t n = sizeof chunk;
    const int rc = K_io_layer_read(m->io, m->index - 1, chunk, &n);
    if (rc != K_IO_OK || n == 0) break;
    m->in.insert(m->in.end(), chunk, chunk + n);
  }
  bool payload = false;
  if (!parse_frames(m, &payload)) return mux_fail(m);
  // Raised once for however many frames were parsed, and not at all when only acknowledgements
  // came; the raw read event itself is consumed.
  if (payload) K_io_layer_soft_event(m->io, m->index, K_EVENT_READ);
  return true;
}

bool mux_event(K_io_t* io, int, void* handle, int event) {
  auto* m = static_cast<Mux*>(handle);
  if (event == K_EVENT_CONNECTED) {
    if (m->hello_done) {
      K_io_layer_soft_event(io, m->index, K_EVENT_WRITE_READY);
      return false;
    }
    m->state = State::kConnecting;
    if (m->hello_timer == nullptr) m->hello_timer = K_io_timer_add(io, on_hello_timer, m);
    if (m->hello_timer != nullptr) K_event_timer_start(m->hello_timer, kHelloMs);
    // Consumed, so the layers above hear of the connection only when hello_finished raises the
    // event again.
    return true;
  }
  if (m->state == State::kError) return event != K_EVENT_ERROR;
  if (!m->hello_done) return run_hello(m);
  switch (event) {
    case K_EVENT_READ:
      return mux_on_read(m);
    case K_EVENT_WRITE_READY:
      pump(m);
      return false;
    case K_EVENT_DISCONNECTED:
      m->state = State::kDisconnected;
      return false;
    case K_EVENT_ERROR:
      m->state = State::kError;
      return false;
    default:
      return false;
  }
}

int mux_read(K_io_t*, int, void* handle, void* buf, size_t* len) {
  auto* m = static_cast<Mux*>(handle);
  if (!m->hello_done && len != nullptr) {
    *len = 0;
    return K_IO_WOULDBLOCK;
  }
  return hand_out(&m->read_buffer, buf, len);
}

int mux_write(K_io_t*, int, void* handle, const void* bytes, size_t* len) {
  auto* m = static_cast<Mux*>(handle);
  if (!m->hello_done || *len == 0 || !m->can_write) {
    *len = 0;
    return K_IO_WOULDBLOCK;
  }
  ++m->out_id;
  const auto* p = static_cast<const uint8_t*>(bytes);
  const uint64_t max = m->peer_max;
  // With peer_max 4096, a request of 10000 bytes becomes frames of 4096, 4096 and 1808 payload
  // bytes. The bytes are copied and *len stays as given, since the whole request is taken.
  for (size_t at = 0; at < *len;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(max, *len - at));
    std::vector<uint8_t> frame = {kOpDataOut, m->out_id};
    put_be32(&frame, n);
    frame.insert(frame.end(), p + at, p + at + n);
    m->out.push_back(std::move(frame));
    at += n;
  }
  m->can_write = false;
  m->may_start = true;
  pump(m);
  return K_IO_OK;
}

bool mux_init(K_io_t*, int, void*) { return true; }

void mux_unregister(K_io_t*, int, void* handle) {
  auto* m = static_cast<Mux*>(handle);
  if (m->hello_timer != nullptr) K_event_timer_remove(m->hello_timer);
  // Cleared so that mux_destroy, which calls this again, does not remove the timer twice.
  m->hello_timer = nullptr;
}

void mux_destroy(K_io_t* io, int index, void* handle) {
  mux_unregister(io, index, handle);
  delete static_cast<Mux*>(handle);
}

int mux_state(K_io_t*, int, void* handle) {
  switch (static_cast<Mux*>(handle)->state) {
    case State::kConnecting:
      return K_IO_STATE_CONNECTING;
    case State::kConnected:
      return K_IO_STATE_CONNECTED;
    case State::kDisconnected:
      return K_IO_STATE_DISCONNECTED;
    case State::kError:
      return K_IO_STATE_ERROR;
  }
  return K_IO_STATE_ERROR;
}

const char* mux_errormsg(K_io_t*, int, void* handle) {
  auto* m = static_cast<Mux*>(handle);
  return m->error[0] != '\0' ? m->error : nullptr;
}

}  // namespace

bool add_mux_layer(K_io_t* io) {
  if (io == nullptr) return false;
  auto* m = new (std::nothrow) Mux;
  if (m == nullptr) return false;
  m->io = io;
  K_io_layer_cbs_t cbs{};
  cbs.init = mux_init;
  cbs.read = mux_read;
  cbs.write = mux_write;
  cbs.processevent = mux_event;
  cbs.unregister = mux_unregister;
  cbs.destroy = mux_destroy;
  cbs.state = mux_state;
  cbs.errormsg = mux_errormsg;
  m->index = K_io_layer_add(io, kMuxLayer, m, &cbs);
  // With a negative index there is no layer to own the Mux, so it is freed here.
  if (m->index < 0) {
    delete m;
    return false;
  }
  return true;
}

}  // namespace kd::epe

extern "C" KD_EXPORT void KD_dev_epe_setup_io_mux(K_io_t* io) noexcept {
  (void)kd::epe::add_mux_layer(io);
}
