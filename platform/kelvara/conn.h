#pragma once
// The connection and request objects behind the LK_ calls.
//
// Lanes: a connection is pinned to one lane of its loop (`lane`): its timers, its trigger and
// every event callback run there, and so do its I/O objects, so that a read delivers its
// replies in place. What the connection shares with the threads that send is guarded by `mu`.
// Callbacks into the application are made with no lock held.
//
// Lifetime: the handle's owner, every request and every I/O object hold the connection by
// shared_ptr, so a callback that still names it finds it in memory. LK_conn_destroy drops the
// owner's reference through a last task on the lane that removes the timers and the trigger.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kbase/event.h"
#include "kbase/io.h"
#include "kbase/tls.h"
#include "kelvara/lk.h"
#include "reply.h"

namespace lk {

// Defaults where the caller gives no time: no wait lasts for ever.
constexpr unsigned kDefaultConnTimeoutS = 10;
constexpr unsigned kDefaultRequestTimeoutS = 30;  // the server's own default "timeout"
constexpr unsigned kTimeoutMarginS = 45;          // the server's time plus the way there and back
constexpr size_t kSpareNodes = 64;                // kept per book (LK_conn_s::spare_pending_)

// One I/O object (one attempt at a link) and what reads from it. Owned by the connection while
// it is the current one or has ended; an orphan that has not ended yet frees itself at its end
// event. Its fields are guarded by the connection's mutex, except `reader` and `replies` (its
// own lane only).
struct IoCtx {
  std::shared_ptr<LK_conn_s> conn;
  K_io_t* io = nullptr;
  ReplyReader reader;
  std::vector<Reply> replies;  // those of one read; kept empty between reads, its room reused
  bool connected = false;  // the link came up
  bool abandoned = false;  // given up by the connection: its events are ignored
  bool orphan = false;     // no longer the connection's: frees itself at its end
  bool ended = false;      // its end event has been handled; nothing of it runs any more
};

struct Delivery {
  int event;
  std::shared_ptr<LK_trans_s> trans;  // null for connection events
};

}  // namespace lk

struct LK_trans_s : std::enable_shared_from_this<LK_trans_s> {
  enum class State { kNew, kPending, kDone };

  explicit LK_trans_s(std::shared_ptr<LK_conn_s> c);
  ~LK_trans_s();

  const std::shared_ptr<LK_conn_s> conn;
  // The owner's: set before the send, read by the owner and when the frame is made.
  lk::DictPtr params;
  unsigned timeout_s = 0;
  void* userdata = nullptr;
  bool sent = false;  // LK_trans_send took it (state left kNew)

  // Guarded by conn->mu.
  std::shared_ptr<LK_trans_s> user_ref;  // the owner's reference, until LK_trans_delete
  State state = State::kNew;
  uint64_t id = 0;
  std::string frame;      // the request as sent, until it has been written
  int64_t deadline = 0;   // loop time at which it times out
  std::string error;
  // Set (release) once the reply's fields below are written; their readers need no lock then.
  std::atomic<bool> answered{false};
  // The reply: written under conn->mu before the event is queued, read by the owner after it.
  int response_type = LK_RESPONSE_NONE;
  lk::DictPtr response;
  std::string raw;
};

struct LK_conn_s : std::enable_shared_from_this<LK_conn_s> {
  LK_conn_s(K_event_loop_t* el, unsigned lane, LK_event_cb cb, std::string host, int port);
  ~LK_conn_s();
  LK_conn_s(const LK_conn_s&) = delete;
  LK_conn_s& operator=(const LK_conn_s&) = delete;

  // A connection on a lane of `el`, owned by the returned handle until destroy(). NULL when out
  // of memory.
  static LK_conn_s* create(K_event_loop_t* el, LK_event_cb cb, const char* host, int port);

  // The LK_ calls.
  bool connect();
  // LK_trans_new: takes the owner's reference into the request; NULL once destroyed.
  LK_trans_s* adopt(std::shared_ptr<LK_trans_s> t);
  bool send(LK_trans_s* t);
  // LK_trans_delete: forgets the request and hands back the owner's reference to drop.
  std::shared_ptr<LK_trans_s> take(LK_trans_s* t);
  void destroy();
  int status_now() const;
  std::string error_now() const;

  // I/O events, on the I/O object's lane.
  void on_io_event(lk::IoCtx* ctx, int event);

  K_event_loop_t* const el;
  const unsigned lane;
  const LK_event_cb cb;
  const std::string host;
  const int port;

  mutable std::mutex mu;
  // Settings.
  void* userdata = nullptr;
  LK_iocreate_cb iocreate = nullptr;
  void* iocreate_arg = nullptr;
  K_tls_ctx_t* tls = nullptr;  // our reference
  unsigned idle_s = 0;
  unsigned conn_s = 0;

 private:
  bool start();  // the timers and the trigger
  // Makes a new I/O object and puts it on the loop; with mu not held. `report` adds a
  // connection event when it fails.
  bool start_attempt(bool report);
  void fail_attempt_locked(const std::string& why, bool report);
  // Ends every request out with `event` and `why`; with mu held.
  void fail_all_locked(int event, const std::string& why);
  void book_locked(LK_trans_s* t);    // enters a request being sent in the books
  void finish_locked(LK_trans_s* t);  // takes a request out of the books
  // Lets go of the current I/O object: it is asked to end, and frees itself when it has, unless
  // it has ended already: then it is returned for dispose(). With mu held.
  lk::IoCtx* release_io_locked();
  // Frees an I/O object that has ended, on the lane, after the events queued there.
  void dispose(lk::IoCtx* ctx);
  // The connection's last work on the lane (or, when the loop has ended, in destroy()).
  void finalize(lk::IoCtx* ctx, bool deliver);
  void queue_locked(int event, std::shared_ptr<LK_trans_s> trans);
  // Delivers the queued events; on the lane only.
  void drain();
  void idle_check_locked();
  int64_t request_timeout_ms(const LK_trans_s* t) const;

  void on_connected(lk::IoCtx* ctx);
  void on_readable(lk::IoCtx* ctx);
  void on_end(lk::IoCtx* ctx, int event);
  void on_connect_timer();
  void on_idle_timer();
  void on_request_timer();

  K_event_timer_t* connect_timer_ = nullptr;
  K_event_timer_t* idle_timer_ = nullptr;
  K_event_timer_t* request_timer_ = nullptr;
  K_event_trigger_t* trigger_ = nullptr;
  std::shared_ptr<LK_conn_s> self_;  // the handle owner's reference

  // Changed under mu; status_ and destroyed_ are also read without it.
  std::atomic<int> status_{LK_CONN_DISCONNECTED};
  std::string error_;
  std::atomic<bool> destroyed_{false};
  bool trigger_alive_ = true;
  lk::IoCtx* io_ = nullptr;
  std::atomic<uint64_t> next_id_{1};
  using PendingMap = std::unordered_map<uint64_t, std::shared_ptr<LK_trans_s>>;
  using DeadlineSet = std::set<std::pair<int64_t, uint64_t>>;
  PendingMap pending_;
  std::vector<std::shared_ptr<LK_trans_s>> unwritten_;  // waiting for the link, in send order
  DeadlineSet deadlines_;                                // (deadline, id) of every request out
  int64_t armed_ = INT64_MAX;                            // the request timer's deadline
  // Nodes of the two books kept from requests that ended, so that a steady stream of requests
  // allocates none for them.
  std::vector<PendingMap::node_type> spare_pending_;
  std::vector<DeadlineSet::node_type> spare_deadlines_;
  // Events waiting for the lane, and the room of a delivered batch kept for the next one.
  std::vector<lk::Delivery> deliveries_;
  std::vector<lk::Delivery> spare_deliveries_;
  bool delivering_ = false;
  std::thread::id delivering_thread_;
  std::condition_variable delivered_;
  K_tls_ctx_t* default_tls_ = nullptr;
};
