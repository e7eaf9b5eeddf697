// The record of one client connection.

#include "core/client/connection.h"

#include <atomic>

#include "core/log/logging.h"

namespace h::comm {
namespace {

// Keeps a client connection's peer texts, timers and outgoing bytes, and sends HTTP replies in
// request order. A reply enters through put_reply under write_mu, waits in held_ or joins wbuf,
// and flush hands wbuf to the io. A Turn destroyed unanswered calls put_reply with no bytes, so
// the turns before it still go out and the connection then ends.
std::atomic<size_t> g_records{0};

}  // namespace

std::shared_ptr<Connection> Connection::create(K_io_t* io, int64_t accept_ms, bool settled) {
  auto c = std::make_shared<Connection>(io, accept_ms);
  c->read_peer();
  // Set only after read_peer, which returns at once when settled_ is true and would leave the
  // texts empty.
  c->settled_ = settled;
  return c;
}

Connection::Connection(K_io_t* io_, int64_t accept_ms_)
    : io(io_), id(K_io_id(io_)), accept_ms(accept_ms_) {
  g_records.fetch_add(1, std::memory_order_relaxed);
}

Connection::~Connection() {
  K_buf_destroy(parser);
  K_http_reader_destroy(http);
  K_buf_destroy(wbuf);
  g_records.fetch_sub(1, std::memory_order_relaxed);
}

void Connection::read_peer() {
  if (settled_) return;
  char addr[128] = "";
  K_io_proxy_peer_addr(io, addr, sizeof addr);
  peer_ = addr;
  char text[320] = "";
  log_addr_ = h_logging_gen_addr(io, text, sizeof text);
  addr_str_ = comm_build_addr_str(io);
  addr[0] = '\0';
  has_peer_addr_ = K_io_peer_addr(io, addr, sizeof addr) > 0;
}

void Connection::settle() {
  read_peer();
  settled_ = true;
}

void Connection::remove_timers() {
  K_event_timer_remove(idle_timer);
  K_event_timer_remove(receive_timer);
  // start() skips a null timer, so a later start_idle or start_receive does nothing.
  idle_timer = nullptr;
  receive_timer = nullptr;
}

void Connection::flush() {
  if (!wbuf) return;
  if (K_buf_len(wbuf)) K_io_write_buf(io, wbuf);
  // What the connection took is off the buffer; an empty one is not kept.
  if (K_buf_len(wbuf) == 0) {
    K_buf_destroy(wbuf);
    wbuf = nullptr;
  }
}

void Connection::put_reply(uint64_t seq, std::string_view bytes, bool close_after) {
  if (ending_ || seq < next_turn_) return;
  if (seq != next_turn_) {
    // Copied, since the caller's bytes need not outlive this call; emplace keeps the first reply
    // if a turn comes twice.
    held_.emplace(seq, HeldReply{std::string(bytes), close_after});
    return;
  }
  if (!wbuf) wbuf = K_buf_create(0);
  if (!wbuf) return;
  K_buf_add(wbuf, bytes.data(), bytes.size());
  ++next_turn_;
  ending_ = close_after;
  // The map is sorted, so begin() is the lowest waiting turn. With turns 2 and 3 held, writing
  // turn 1 makes next_turn_ 2; the loop then appends both and leaves it at 4. A gap or a closing
  // reply stops it.
  for (auto it = held_.begin(); !ending_ && it != held_.end() && it->first == next_turn_;
       it = held_.erase(it)) {
    K_buf_add(wbuf, it->second.bytes.data(), it->second.bytes.size());
    ++next_turn_;
    ending_ = it->second.close_after;
  }
  if (ending_) held_.clear();
  flush();
  // What was handed over still goes out: a disconnect sends what the connection keeps.
  if (ending_) K_io_disconnect(io);
}

Turn::~Turn() {
  if (answered.load(std::memory_order_acquire)) return;
  std::lock_guard wl(conn->write_mu);
  if (!conn->closed) conn->put_reply(seq, {}, true);
}

void Connection::disconnect() {
  std::lock_guard wl(write_mu);
  if (!closed) K_io_disconnect(io);
}

size_t TEST_records() { return g_records.load(); }

}  // namespace h::comm

std::string comm_build_addr_str(const K_io_t* io) {
  if (!io) return "";
  char addr[128] = "";
  // Brackets keep an IPv6 address's own colons apart from the one before the port.
  auto bracket = [](const char* a, int family) {
    if (family != K_IO_NET_IPV6) return std::string(a);
    std::string out(1, '[');
    out += a;
    out += ']';
    return out;
  };
  if (K_io_proxy_relayed(io)) {
    K_io_proxy_peer_addr(io, addr, sizeof addr);
    std::string out =
        bracket(addr, K_io_proxy_peer_family(io)) + ":" + std::to_string(K_io_proxy_peer_port(io));
    // The relayed address is already copied into out, so addr can be reused.
    K_io_peer_addr(io, addr, sizeof addr);
    return out + " PROXIED through " + bracket(addr, K_io_peer_family(io));
  }
  K_io_peer_addr(io, addr, sizeof addr);
  return bracket(addr, K_io_peer_family(io)) + ":" + std::to_string(K_io_peer_port(io));
}
