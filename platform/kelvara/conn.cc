#include "conn.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <new>

#include "kbase/buf.h"
#include "kbase/handles.hpp"
#include "kbase/reactor.hpp"
#include "kbase/stx.h"

namespace {

constexpr char kDestroyed[] = "Connection destroyed";
constexpr char kTimedOut[] = "Request timed out";
constexpr char kConnTimedOut[] = "Connection timed out";
constexpr char kIdle[] = "Idle timeout";

// Frames are made in a buffer of the sending thread, so that a send allocates none.
K_buf_t* frame_buffer() {
  thread_local k::BufPtr b(K_buf_create(256));
  return b.get();
}

// Empties the frame buffer when the send is over, wiping what it held: requests carry card data.
struct FrameWipe {
  K_buf_t* b;
  ~FrameWipe() {
    // K_buf_data points into the buffer's own memory while it holds bytes.
    if (K_buf_len(b)) OPENSSL_cleanse(const_cast<uint8_t*>(K_buf_data(b)), K_buf_len(b));
    K_buf_clear(b);
  }
};

// The connection whose handler runs on this thread and delivers its events itself before it
// returns, so that queueing them needs no signal of the trigger.
thread_local const LK_conn_s* t_draining = nullptr;

// The I/O object's callback. The context may be freed by its own end event, so the connection
// is held by a copy for the whole call.
void io_cb(K_event_loop_t*, int event, K_io_t*, void* arg) {
  auto* ctx = static_cast<lk::IoCtx*>(arg);
  std::shared_ptr<LK_conn_s> conn = ctx->conn;
  conn->on_io_event(ctx, event);
}

// A "timeout" value in seconds: digits only; anything else counts as absent.
unsigned param_seconds(const K_hash_dict_t* d) {
  const char* v = d ? K_hash_dict_get(d, "timeout") : nullptr;
  if (!v || !*v) return 0;
  uint64_t n = 0;
  for (const char* p = v; *p; ++p) {
    if (*p < '0' || *p > '9' || n > 100000000) return 0;
    n = n * 10 + static_cast<unsigned>(*p - '0');
  }
  return n > UINT32_MAX - lk::kTimeoutMarginS ? UINT32_MAX - lk::kTimeoutMarginS
                                              : static_cast<unsigned>(n);
}

}  // namespace

// ---- Requests --------------------------------------------------------------------------------

LK_trans_s::LK_trans_s(std::shared_ptr<LK_conn_s> c)
    : conn(std::move(c)), params(K_hash_dict_create_request()) {}

LK_trans_s::~LK_trans_s() = default;

// ---- Connection: set-up and the caller's calls ---------------------------------------------------

LK_conn_s::LK_conn_s(K_event_loop_t* loop, unsigned l, LK_event_cb c, std::string h, int p)
    : el(loop), lane(l), cb(c), host(std::move(h)), port(p) {
  // Never grown afterwards, so that keeping a node cannot fail.
  spare_pending_.reserve(lk::kSpareNodes);
  spare_deadlines_.reserve(lk::kSpareNodes);
}

LK_conn_s::~LK_conn_s() {
  K_tls_ctx_destroy(tls);
  K_tls_ctx_destroy(default_tls_);
}

LK_conn_s* LK_conn_s::create(K_event_loop_t* el, LK_event_cb cb, const char* host, int port) {
  std::shared_ptr<LK_conn_s> c;
  try {
    c = std::make_shared<LK_conn_s>(el, k::ev::shared_lane(el), cb, host, port);
  } catch (...) {
    return nullptr;
  }
  if (!c->start()) return nullptr;
  LK_conn_s* raw = c.get();
  raw->self_ = std::move(c);
  return raw;
}

bool LK_conn_s::start() {
  auto on_connect = [](K_event_loop_t*, int, K_io_t*, void* a) {
    static_cast<LK_conn_s*>(a)->on_connect_timer();
  };
  auto on_idle = [](K_event_loop_t*, int, K_io_t*, void* a) {
    static_cast<LK_conn_s*>(a)->on_idle_timer();
  };
  auto on_request = [](K_event_loop_t*, int, K_io_t*, void* a) {
    static_cast<LK_conn_s*>(a)->on_request_timer();
  };
  auto on_trigger = [](K_event_loop_t*, int, K_io_t*, void* a) {
    static_cast<LK_conn_s*>(a)->drain();
  };
  connect_timer_ = k::ev::timer_add_on_lane(el, lane, on_connect, this);
  idle_timer_ = k::ev::timer_add_on_lane(el, lane, on_idle, this);
  request_timer_ = k::ev::timer_add_on_lane(el, lane, on_request, this);
  trigger_ = k::ev::trigger_add_on_lane(el, lane, on_trigger, this);
  if (!connect_timer_ || !idle_timer_ || !request_timer_ || !trigger_) {
    K_event_timer_remove(connect_timer_);
    K_event_timer_remove(idle_timer_);
    K_event_timer_remove(request_timer_);
    K_event_trigger_remove(trigger_);
    return false;
  }
  K_event_timer_set_firecount(connect_timer_, 1);
  K_event_timer_set_firecount(idle_timer_, 1);
  K_event_timer_set_firecount(request_timer_, 1);
  return true;
}

int LK_conn_s::status_now() const { return status_.load(std::memory_order_acquire); }

std::string LK_conn_s::error_now() const {
  std::lock_guard<std::mutex> lk(mu);
  return error_;
}

bool LK_conn_s::connect() {
  {
    std::lock_guard<std::mutex> lk(mu);
    if (destroyed_) {
      error_ = kDestroyed;
      return false;
    }
    if (status_ != LK_CONN_DISCONNECTED) return true;
    status_ = LK_CONN_CONNECTING;
  }
  return start_attempt(false);
}

int64_t LK_conn_s::request_timeout_ms(const LK_trans_s* t) const {
  unsigned s = t->timeout_s;
  if (s == 0) {
    unsigned server = param_seconds(t->params.get());
    s = (server ? server : lk::kDefaultRequestTimeoutS) + lk::kTimeoutMarginS;
  }
  return static_cast<int64_t>(s) * 1000;
}

bool LK_conn_s::send(LK_trans_s* t) {
  const uint64_t id = next_id_.fetch_add(1, std::memory_order_relaxed);
  char idtext[24];
  const size_t idlen = static_cast<size_t>(
      std::to_chars(idtext, idtext + sizeof idtext, id).ptr - idtext);  // 20 digits at most
  const int64_t timeout = request_timeout_ms(t);
  const int64_t now = K_event_loop_now_ms(el);

  bool need_attempt = false;
  {
    // Emptied before a link is started below: the io-creation callback may send on this thread.
    FrameWipe frame{frame_buffer()};
    K_buf_t* b = frame.b;
    if (!b || !K_stx_write(b, idtext, idlen, t->params.get())) return false;
    // The link's lane is woken once the lock is released, not while the other senders wait.
    k::ev::WakeBatch wakes;
    std::lock_guard<std::mutex> lk(mu);
    if (t->state != LK_trans_s::State::kNew || !t->user_ref) return false;
    if (destroyed_) {
      t->error = kDestroyed;
      return false;
    }
    const bool link_up = status_ == LK_CONN_CONNECTED && io_ && !io_->abandoned;
    if (!link_up) {
      // Kept until the link is up.
      try {
        t->frame.assign(reinterpret_cast<const char*>(K_buf_data(b)), K_buf_len(b));
      } catch (...) {
        return false;
      }
    }
    t->state = LK_trans_s::State::kPending;
    t->sent = true;
    t->id = id;
    t->deadline = now + timeout;
    book_locked(t);
    if (t->deadline < armed_) {
      armed_ = t->deadline;
      K_event_timer_start(request_timer_, timeout);
    }
    if (idle_s) K_event_timer_stop(idle_timer_);
    if (link_up) {
      // A link that has just gone refuses the bytes; its end event then ends the request.
      (void)K_io_write(io_->io, K_buf_data(b), K_buf_len(b));
    } else {
      unwritten_.push_back(t->shared_from_this());
      if (status_ == LK_CONN_DISCONNECTED) {
        status_ = LK_CONN_CONNECTING;
        need_attempt = true;
      }
    }
  }
  // A link that cannot be made ends the request with its event, like one that fails later.
  if (need_attempt) (void)start_attempt(true);
  return true;
}

LK_trans_s* LK_conn_s::adopt(std::shared_ptr<LK_trans_s> t) {
  // Nobody else knows the request yet; a destroy that comes after the check refuses its send.
  if (destroyed_) return nullptr;
  LK_trans_s* raw = t.get();
  raw->user_ref = std::move(t);
  return raw;
}

std::shared_ptr<LK_trans_s> LK_conn_s::take(LK_trans_s* t) {
  std::lock_guard<std::mutex> lk(mu);
  std::shared_ptr<LK_trans_s> ref = std::move(t->user_ref);
  if (t->state == LK_trans_s::State::kPending) {
    finish_locked(t);
    idle_check_locked();
  }
  return ref;
}

void LK_conn_s::destroy() {
  lk::IoCtx* ended = nullptr;
  std::shared_ptr<LK_conn_s> keep;
  {
    std::unique_lock<std::mutex> lk(mu);
    if (destroyed_) return;
    destroyed_ = true;
    status_ = LK_CONN_DISCONNECTED;
    error_ = kDestroyed;
    fail_all_locked(LK_EVENT_TRANS_ERROR, kDestroyed);
    K_event_timer_stop(connect_timer_);
    K_event_timer_stop(idle_timer_);
    ended = release_io_locked();
    keep = std::move(self_);
    // The caller may free what the callback uses as soon as this returns.
    if (delivering_ && delivering_thread_ != std::this_thread::get_id() &&
        !K_event_loop_is_loop_thread(el)) {
      delivered_.wait(lk, [this] { return !delivering_; });
    }
  }
  // The last task on the lane delivers what is queued (the requests' ends), then removes the
  // lane's handles. When the loop has ended no callback can come any more: the handles go here.
  if (!k::ev::post(el, lane, [keep, ended] { keep->finalize(ended, true); }))
    finalize(ended, false);
}

void LK_conn_s::finalize(lk::IoCtx* ended, bool deliver) {
  if (ended) {
    K_io_destroy(ended->io);
    delete ended;
  }
  if (deliver) drain();
  std::vector<lk::Delivery> dropped;
  {
    std::lock_guard<std::mutex> lk(mu);
    trigger_alive_ = false;
    dropped.swap(deliveries_);
  }
  K_event_trigger_remove(trigger_);
  K_event_timer_remove(connect_timer_);
  K_event_timer_remove(idle_timer_);
  K_event_timer_remove(request_timer_);
  trigger_ = nullptr;
  connect_timer_ = idle_timer_ = request_timer_ = nullptr;
}

// ---- Making links ------------------------------------------------------------------------------

bool LK_conn_s::start_attempt(bool report) {
  K_tls_ctx_t* ctx = nullptr;
  LK_iocreate_cb icb;
  void* iarg;
  unsigned timeout_s;
  char err[512] = "";
  {
    std::lock_guard<std::mutex> lk(mu);
    if (tls) ctx = K_tls_ctx_ref(tls);
    icb = iocreate;
    iarg = iocreate_arg;
    timeout_s = conn_s ? conn_s : lk::kDefaultConnTimeoutS;
  }
  if (!ctx) {
    // Made once, outside the lock: loading the system's roots takes a while.
    K_tls_ctx_t* made = K_tls_ctx_client_create(true, err, sizeof err);
    std::lock_guard<std::mutex> lk(mu);
    if (!default_tls_) {
      default_tls_ = made;
    } else {
      K_tls_ctx_destroy(made);
    }
    if (default_tls_) ctx = K_tls_ctx_ref(default_tls_);
  }
  if (!ctx) {
    std::lock_guard<std::mutex> lk(mu);
    fail_attempt_locked(*err ? err : "Failed to create the TLS context", report);
    return false;
  }

  K_io_t* io = K_io_tcp_client(host.c_str(), port, K_IO_NET_ANY, err, sizeof err);
  if (io && K_io_tls_client_add(io, ctx, host.c_str(), err, sizeof err) != K_TLS_OK) {
    K_io_destroy(io);
    io = nullptr;
  }
  K_tls_ctx_destroy(ctx);  // the layer keeps its own reference
  auto* c = io ? new (std::nothrow) lk::IoCtx : nullptr;
  if (c && !c->reader.ok()) {
    delete c;
    c = nullptr;
  }
  if (!c) {
    K_io_destroy(io);
    std::lock_guard<std::mutex> lk(mu);
    fail_attempt_locked(*err ? err : "Failed to create the connection", report);
    return false;
  }
  c->conn = shared_from_this();
  c->io = io;
  if (icb) icb(this, io, iarg);

  lk::IoCtx* old = nullptr;
  {
    std::lock_guard<std::mutex> lk(mu);
    if (destroyed_) {
      // destroy() has ended every request already.
      K_io_destroy(io);
      delete c;
      return false;
    }
    old = release_io_locked();
    io_ = c;
    K_event_timer_start(connect_timer_, static_cast<int64_t>(timeout_s) * 1000);
    // On the connection's own lane: a read then delivers its replies at once, without a
    // hand-over to another thread.
    if (k::ev::io_add_to_loop_on_lane(io, el, lane, io_cb, c) != K_IO_OK) {
      // Never started: nothing of it can run, so it goes at once.
      io_ = nullptr;
      K_io_destroy(io);
      delete c;
      fail_attempt_locked("the event loop has ended", report);
      c = nullptr;
    }
  }
  if (old) dispose(old);
  return c != nullptr;
}

void LK_conn_s::fail_attempt_locked(const std::string& why, bool report) {
  if (destroyed_) return;
  status_ = LK_CONN_DISCONNECTED;
  error_ = why;
  K_event_timer_stop(connect_timer_);
  fail_all_locked(LK_EVENT_CONNECT_ERROR, why);
  if (report) queue_locked(LK_EVENT_ERROR, nullptr);
}

void LK_conn_s::book_locked(LK_trans_s* t) {
  if (spare_pending_.empty()) {
    pending_.emplace(t->id, t->shared_from_this());
  } else {
    PendingMap::node_type n = std::move(spare_pending_.back());
    spare_pending_.pop_back();
    n.key() = t->id;
    n.mapped() = t->shared_from_this();
    pending_.insert(std::move(n));
  }
  if (spare_deadlines_.empty()) {
    deadlines_.emplace(t->deadline, t->id);
  } else {
    DeadlineSet::node_type n = std::move(spare_deadlines_.back());
    spare_deadlines_.pop_back();
    n.value() = {t->deadline, t->id};
    deadlines_.insert(std::move(n));
  }
}

void LK_conn_s::finish_locked(LK_trans_s* t) {
  PendingMap::node_type p = pending_.extract(t->id);
  if (p && spare_pending_.size() < lk::kSpareNodes) {
    p.mapped().reset();
    spare_pending_.push_back(std::move(p));
  }
  DeadlineSet::node_type d = deadlines_.extract({t->deadline, t->id});
  if (d && spare_deadlines_.size() < lk::kSpareNodes) spare_deadlines_.push_back(std::move(d));
  auto it = std::find_if(unwritten_.begin(), unwritten_.end(),
                         [t](const std::shared_ptr<LK_trans_s>& u) { return u.get() == t; });
  if (it != unwritten_.end()) unwritten_.erase(it);
  t->state = LK_trans_s::State::kDone;
  std::string().swap(t->frame);
}

void LK_conn_s::fail_all_locked(int event, const std::string& why) {
  std::vector<std::shared_ptr<LK_trans_s>> out;
  out.reserve(pending_.size());
  for (auto& [id, t] : pending_) out.push_back(t);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->id < b->id; });
  for (const auto& t : out) {
    finish_locked(t.get());
    t->error = why;
    queue_locked(event, t);
  }
}

lk::IoCtx* LK_conn_s::release_io_locked() {
  lk::IoCtx* c = io_;
  io_ = nullptr;
  if (!c) return nullptr;
  if (c->ended) return c;
  c->orphan = true;
  if (!c->abandoned) {
    c->abandoned = true;
    K_io_disconnect(c->io);
  }
  return nullptr;
}

void LK_conn_s::dispose(lk::IoCtx* ctx) {
  auto gone = [ctx] {
    K_io_destroy(ctx->io);
    delete ctx;
  };
  if (!k::ev::post(el, lane, gone)) gone();
}

void LK_conn_s::idle_check_locked() {
  if (idle_s && !destroyed_ && status_ == LK_CONN_CONNECTED && pending_.empty())
    K_event_timer_start(idle_timer_, static_cast<int64_t>(idle_s) * 1000);
}

// ---- Events --------------------------------------------------------------------------------------

void LK_conn_s::queue_locked(int event, std::shared_ptr<LK_trans_s> trans) {
  bool was_empty = deliveries_.empty();
  deliveries_.push_back(lk::Delivery{event, std::move(trans)});
  if (was_empty && trigger_alive_ && t_draining != this) K_event_trigger_signal(trigger_);
}

void LK_conn_s::drain() {
  for (;;) {
    std::vector<lk::Delivery> batch;
    void* arg;
    {
      std::lock_guard<std::mutex> lk(mu);
      if (deliveries_.empty()) return;
      batch.swap(deliveries_);
      deliveries_.swap(spare_deliveries_);
      delivering_ = true;
      delivering_thread_ = std::this_thread::get_id();
      arg = userdata;
    }
    {
      // The transactions' lanes are woken once each, after the batch.
      k::ev::WakeBatch wakes;
      for (lk::Delivery& d : batch) {
        bool skip;
        {
          std::lock_guard<std::mutex> lk(mu);
          // A deleted request gets no event; a destroyed connection no connection events.
          skip = d.trans ? d.trans->user_ref == nullptr : destroyed_.load();
        }
        if (!skip) cb(this, arg, d.event, d.trans.get());
      }
    }
    batch.clear();  // the last references of deleted requests go here, outside the lock
    {
      std::lock_guard<std::mutex> lk(mu);
      delivering_ = false;
      if (batch.capacity() > spare_deliveries_.capacity()) spare_deliveries_.swap(batch);
    }
    delivered_.notify_all();
  }
}

void LK_conn_s::on_io_event(lk::IoCtx* ctx, int event) {
  const bool here = k::ev::current_lane(el) == static_cast<int>(lane);
  if (here) t_draining = this;
  switch (event) {
    case K_EVENT_CONNECTED:
      on_connected(ctx);
      break;
    case K_EVENT_READ:
      on_readable(ctx);
      break;
    case K_EVENT_DISCONNECTED:
    case K_EVENT_ERROR:
      on_readable(ctx);  // replies that came before the end still count
      on_end(ctx, event);  // may free ctx
      break;
    default:
      break;
  }
  if (here) {
    drain();
    t_draining = nullptr;
  }
}

void LK_conn_s::on_connected(lk::IoCtx* ctx) {
  std::lock_guard<std::mutex> lk(mu);
  if (io_ != ctx || ctx->abandoned || destroyed_) return;
  ctx->connected = true;
  status_ = LK_CONN_CONNECTED;
  error_.clear();
  K_event_timer_stop(connect_timer_);
  queue_locked(LK_EVENT_CONNECTED, nullptr);
  std::vector<std::shared_ptr<LK_trans_s>> waiting;
  waiting.swap(unwritten_);
  for (const auto& t : waiting) {
    (void)K_io_write(ctx->io, t->frame.data(), t->frame.size());
    std::string().swap(t->frame);
  }
  idle_check_locked();
}

void LK_conn_s::on_readable(lk::IoCtx* ctx) {
  uint8_t buf[16384];
  for (;;) {
    size_t n = sizeof buf;
    if (K_io_read_bytes(ctx->io, buf, &n) != K_IO_OK || n == 0) break;
    ctx->reader.feed(buf, n);
  }
  std::vector<lk::Reply>& replies = ctx->replies;
  for (;;) {
    lk::Reply r;
    int rc = ctx->reader.next(&r, nullptr);
    if (rc == K_STX_INCOMPLETE) break;
    // Frames that make no reply are dropped; their requests run into their timeouts.
    if (rc == K_STX_COMPLETE && r.id_ok) replies.push_back(std::move(r));
  }
  if (replies.empty()) return;
  {
    std::lock_guard<std::mutex> lk(mu);
    if (io_ == ctx && !ctx->abandoned && !destroyed_) {
      for (lk::Reply& r : replies) {
        auto it = pending_.find(r.id);
        if (it == pending_.end()) continue;  // not ours, or ended already
        std::shared_ptr<LK_trans_s> t = std::move(it->second);  // the books' reference
        finish_locked(t.get());
        t->response_type = r.type;
        t->response = std::move(r.pairs);
        t->raw = std::move(r.text);
        t->answered.store(true, std::memory_order_release);
        queue_locked(LK_EVENT_RESPONSE, std::move(t));
      }
      idle_check_locked();
    }
  }
  replies.clear();  // replies nobody took go here, outside the lock
}

void LK_conn_s::on_end(lk::IoCtx* ctx, int event) {
  char text[512];
  if (K_io_errormsg(ctx->io, text, sizeof text) == 0)
    snprintf(text, sizeof text, "%s",
             event == K_EVENT_DISCONNECTED ? "Connection closed" : "Connection failed");
  bool orphan;
  {
    std::lock_guard<std::mutex> lk(mu);
    if (io_ == ctx && !ctx->abandoned && !destroyed_) {
      status_ = LK_CONN_DISCONNECTED;
      error_ = text;
      K_event_timer_stop(connect_timer_);
      K_event_timer_stop(idle_timer_);
      if (ctx->connected) {
        fail_all_locked(LK_EVENT_TRANS_ERROR, text);
        queue_locked(event == K_EVENT_DISCONNECTED ? LK_EVENT_DISCONNECTED : LK_EVENT_ERROR,
                     nullptr);
      } else {
        fail_all_locked(LK_EVENT_CONNECT_ERROR, text);
        queue_locked(LK_EVENT_ERROR, nullptr);
      }
    }
    orphan = ctx->orphan;
    // From here on the connection may free ctx; nothing below touches it unless it is ours.
    ctx->ended = true;
  }
  if (orphan) {
    K_io_destroy(ctx->io);
    delete ctx;
  }
}

void LK_conn_s::on_connect_timer() {
  {
    std::lock_guard<std::mutex> lk(mu);
    if (destroyed_ || status_ != LK_CONN_CONNECTING || !io_ || io_->abandoned || io_->ended ||
        io_->connected)
      return;
    io_->abandoned = true;  // kept until the next attempt, so its I/O object stays valid
    K_io_disconnect(io_->io);
    fail_attempt_locked(kConnTimedOut, true);
  }
  drain();
}

void LK_conn_s::on_idle_timer() {
  {
    std::lock_guard<std::mutex> lk(mu);
    if (destroyed_ || status_ != LK_CONN_CONNECTED || !pending_.empty() || idle_s == 0 ||
        !io_ || io_->abandoned)
      return;
    status_ = LK_CONN_DISCONNECTED;
    error_ = kIdle;
    io_->abandoned = true;
    K_io_disconnect(io_->io);
    queue_locked(LK_EVENT_DISCONNECTED, nullptr);
  }
  drain();
}

void LK_conn_s::on_request_timer() {
  {
    std::lock_guard<std::mutex> lk(mu);
    if (destroyed_) return;
    const int64_t now = K_event_loop_now_ms(el);
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
      auto it = pending_.find(deadlines_.begin()->second);
      if (it == pending_.end()) {
        deadlines_.erase(deadlines_.begin());
        continue;
      }
      std::shared_ptr<LK_trans_s> t = it->second;
      finish_locked(t.get());
      t->error = kTimedOut;
      queue_locked(LK_EVENT_TIMEOUT, std::move(t));
    }
    armed_ = deadlines_.empty() ? INT64_MAX : deadlines_.begin()->first;
    if (!deadlines_.empty()) K_event_timer_start(request_timer_, armed_ - now);
    idle_check_locked();
  }
  drain();
}
