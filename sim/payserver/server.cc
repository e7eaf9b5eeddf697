#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "answers.h"
#include "certs.h"
#include "kbase/event.h"
#include "kbase/io.h"
#include "kbase/reactor.hpp"
#include "kbase/stx.h"
#include "kbase/tls.h"
#include "payserver.h"
#include "reply_frame.h"
#include "request_log.h"
#include "request_pairs.h"
#include "scenario.h"
#include "standin_key.h"

namespace paysim {
namespace {

constexpr size_t kMaxFrame = 1 << 20;
constexpr size_t kKeptRequests = 10000;
constexpr unsigned kMaxDefaultLanes = 4;
// A lane writes its log lines at once when this many wait.
constexpr size_t kLogBatchLines = 512;
constexpr size_t kLogBatchBytes = 256 << 10;

std::string err_text(const char* buf) { return std::string(buf); }

// A socket bound to the port but not listening: connections to it are refused by the system.
int bind_refusing(const std::string& address, int port, int* bound_port, std::string* err) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (getaddrinfo(address.empty() ? nullptr : address.c_str(), service.c_str(), &hints, &res) != 0 ||
      !res) {
    *err = "cannot resolve " + address;
    return -1;
  }
  int fd = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (fd < 0 || bind(fd, res->ai_addr, res->ai_addrlen) != 0) {
    *err = "cannot bind " + address + ":" + service;
    if (fd >= 0) close(fd);
    freeaddrinfo(res);
    return -1;
  }
  freeaddrinfo(res);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  *bound_port = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                         : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return fd;
}

std::string make_temp_dir() {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/payserver-sim-XXXXXX";
  if (!mkdtemp(tmpl.data())) return {};
  return tmpl;
}

std::string lower(std::string s) {
  for (char& ch : s)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return s;
}

// The scenario as its latest change left it. Published whole and never changed afterwards, so
// that lanes read it without a lock; only the countdowns of rules with `times` change.
struct Rules {
  Scenario scenario;
  // Per rule: the matches it has left, or null for a rule that applies for ever. Shared with
  // the snapshots made by later changes that keep the rule (add_rule, the server flags).
  std::vector<std::shared_ptr<std::atomic<int>>> left;
};

std::shared_ptr<std::atomic<int>> countdown_of(const Rule& r) {
  return r.times > 0 ? std::make_shared<std::atomic<int>>(r.times) : nullptr;
}

std::shared_ptr<Rules> rules_of(const Scenario& s) {
  auto r = std::make_shared<Rules>();
  r->scenario = s;
  for (const Rule& rule : s.rules) r->left.push_back(countdown_of(rule));
  return r;
}

// Takes one match off a countdown; false when none was left.
bool take_one(std::atomic<int>& left) {
  int n = left.load(std::memory_order_relaxed);
  while (n > 0 && !left.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {
  }
  return n > 0;
}

}  // namespace

struct Server::Impl {
  struct Lane;
  struct Conn;
  // A reply (or a drop) that waits for its delay, on its connection's lane.
  struct Pending {
    Conn* conn = nullptr;
    K_event_timer_t* timer = nullptr;
    std::string bytes;
    bool drop = false;
  };
  struct Conn {
    Lane* lane = nullptr;
    uint64_t id = 0;
    K_io_t* io = nullptr;
    K_stx_reader_t* reader = nullptr;
    std::string peer;
    std::set<Pending*> pendings;
    ~Conn() {
      // On the lane: no timer callback begins after its remove.
      for (Pending* p : pendings) {
        K_event_timer_remove(p->timer);
        delete p;
      }
      K_io_destroy(io);
      K_stx_reader_destroy(reader);
    }
  };
  struct Record {
    uint64_t seq;
    std::shared_ptr<const Request> req;
  };

  // One loop on a thread of its own. Its connections, their timers and the scratch space of
  // their requests belong to its thread; its share of the records is read by the accessors.
  struct Lane {
    Impl* impl = nullptr;
    K_event_loop_t* el = nullptr;
    std::thread thread;

    // Loop thread only.
    std::map<uint64_t, std::unique_ptr<Conn>> conns;
    std::shared_ptr<const Rules> rules;
    uint64_t rules_version = 0;
    std::string out;                    // the replies of one read, sent together
    Reply reply;                        // the latest request's; its room is reused
    // The requests and bad frames of the current read: their lines are made once the replies
    // have gone, then wait in the batch.
    struct Unlogged {
      std::shared_ptr<const Request> req;  // null for a frame that was not a request
      ReplyNote note;
      uint64_t conn_id = 0;
      const char* reason = nullptr;
    };
    std::vector<Unlogged> unlogged;
    std::string log_batch;  // lines not written yet
    size_t log_lines = 0;
    K_event_timer_t* log_timer = nullptr;  // writes the batch log_delay_ms after its first line
    bool log_timer_armed = false;
    std::vector<std::shared_ptr<const Request>> dropped;  // old records, freed without the lock
    uint8_t read_buf[16384];

    // Written by the lane, read by the accessors; no other lane takes it. Each lane keeps the
    // latest kKeptRequests of its own (and those of the current read until its replies have
    // gone), so that the latest kKeptRequests of all are among them.
    mutable std::mutex mu;
    std::deque<Record> recent;                   // GUARDED_BY(mu)
    std::map<std::string, uint64_t> per_action;  // GUARDED_BY(mu); lower-case action

    ~Lane() {
      conns.clear();  // before their loop
      K_event_timer_remove(log_timer);
      if (el) K_event_loop_destroy(el);
    }

    // The scenario now: the lane's snapshot, taken again only after a change.
    const Rules& current_rules() {
      if (impl->rules_version.load(std::memory_order_acquire) != rules_version) {
        std::scoped_lock lock(impl->scenario_mu);
        rules = impl->rules;
        rules_version = impl->rules_version.load(std::memory_order_relaxed);
      }
      return *rules;
    }
  };

  Options opts;
  std::string dir;
  bool own_dir = false;
  CertFiles certs;
  std::string log_path;
  std::unique_ptr<StandinKey> standin;
  std::unique_ptr<Responder> responder;
  RequestLog log;
  std::atomic<int> port{0};  // written on lane 0 when the listener is made again
  K_tls_ctx_t* ctx_plain = nullptr;
  K_tls_ctx_t* ctx_client_auth = nullptr;
  std::vector<std::unique_ptr<Lane>> lanes;

  // Lane 0 only: the listener (or the refusing socket) and where the next connection goes.
  K_io_t* listener = nullptr;
  int refuse_fd = -1;
  size_t next_lane = 0;

  mutable std::mutex scenario_mu;
  std::shared_ptr<const Rules> rules;  // GUARDED_BY(scenario_mu)
  std::atomic<uint64_t> rules_version{1};

  std::atomic<uint64_t> next_seq{0};
  std::atomic<uint64_t> total{0};
  std::atomic<uint64_t> accepted{0};
  std::atomic<uint64_t> open{0};
  // wait_requests: the lanes take wait_mu only while someone waits.
  std::atomic<int> waiters{0};
  mutable std::mutex wait_mu;
  mutable std::condition_variable cv;
  std::atomic<bool> stopped{false};

  ~Impl() {
    lanes.clear();
    K_tls_ctx_destroy(ctx_plain);
    K_tls_ctx_destroy(ctx_client_auth);
    if (own_dir && !dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  }

  Lane& lane0() { return *lanes[0]; }

  // Publishes a scenario made from the current one by `change`.
  void change_rules(const std::function<void(Rules*)>& change) {
    std::scoped_lock lock(scenario_mu);
    auto next = std::make_shared<Rules>(*rules);
    change(next.get());
    rules = std::move(next);
    rules_version.fetch_add(1, std::memory_order_release);
  }
  void set_rules(std::shared_ptr<const Rules> r) {
    std::scoped_lock lock(scenario_mu);
    rules = std::move(r);
    rules_version.fetch_add(1, std::memory_order_release);
  }

  // Runs `fn` on the lane's thread and waits for it; false when the lane's loop has ended.
  static bool run_on(Lane& lane, std::function<void()> fn) {
    if (K_event_loop_is_loop_thread(lane.el)) {
      fn();
      return true;
    }
    struct Task {
      std::function<void()> fn;
      std::promise<void> done;
    };
    auto* task = new Task{std::move(fn), {}};
    std::future<void> f = task->done.get_future();
    auto cb = [](K_event_loop_t*, int, K_io_t*, void* arg) {
      auto* t = static_cast<Task*>(arg);
      t->fn();
      t->done.set_value();
      delete t;
    };
    if (!K_event_task_add(lane.el, cb, task)) {
      delete task;
      return false;
    }
    f.wait();
    return true;
  }

  bool listen_now(std::string* err) {
    char buf[256] = "";
    listener = K_io_tcp_listen(opts.address.c_str(), port, K_IO_NET_ANY, buf, sizeof buf);
    if (!listener) {
      *err = "cannot listen on " + opts.address + ":" + std::to_string(port) + ": " + err_text(buf);
      return false;
    }
    port = K_io_local_port(listener);
    if (K_io_add_to_loop(listener, lane0().el, &Impl::on_listener, this) != K_IO_OK) {
      K_io_destroy(listener);
      listener = nullptr;
      *err = "cannot add the listener to the loop";
      return false;
    }
    return true;
  }

  bool refuse_now(std::string* err) {
    int bound = 0;
    refuse_fd = bind_refusing(opts.address, port, &bound, err);
    if (refuse_fd < 0) return false;
    port = bound;
    return true;
  }

  void set_refuse(bool on) {
    std::string err;
    if (!on) {
      run_on(lane0(), [&] {
        if (refuse_fd >= 0) close(refuse_fd);
        refuse_fd = -1;
        if (!listener && !listen_now(&err)) log.malformed(0, "listen: " + err);
      });
      return;
    }
    run_on(lane0(), [&] {
      K_io_destroy(listener);
      listener = nullptr;
    });
    // The listener's socket is closed by the loop in a later turn; until then the port cannot
    // be bound again. Each attempt is a turn of its own.
    bool bound = false;
    for (int i = 0; i < 1000 && !bound; ++i)
      run_on(lane0(), [&] { bound = refuse_fd >= 0 || refuse_now(&err); });
    if (!bound) log.malformed(0, "refuse: " + err);
  }

  static void on_listener(K_event_loop_t*, int event, K_io_t* io, void* arg) {
    auto* self = static_cast<Impl*>(arg);
    if (event != K_EVENT_ACCEPTED) return;
    for (;;) {
      K_io_t* c = nullptr;
      if (K_io_accept(io, &c) != K_IO_OK || !c) break;
      self->adopt(c);
    }
  }

  // On lane 0: sets the connection up and hands it to the next lane in turn.
  void adopt(K_io_t* io) {
    auto conn = std::make_unique<Conn>();
    conn->id = ++accepted;
    conn->io = io;
    conn->reader = K_stx_reader_create(kMaxFrame);
    char peer[64] = "";
    K_io_peer_addr(io, peer, sizeof peer);
    conn->peer = std::string(peer) + ":" + std::to_string(K_io_peer_port(io));
    bool client_auth;
    {
      std::scoped_lock lock(scenario_mu);
      client_auth = rules->scenario.require_client_cert;
    }
    char buf[256] = "";
    if (K_io_tls_server_add(io, client_auth ? ctx_client_auth : ctx_plain, buf, sizeof buf) !=
        K_TLS_OK) {
      log.connection(conn->id, conn->peer, std::string("refused: ") + buf);
      return;  // the connection goes with `conn`
    }
    ++open;
    log.connection(conn->id, conn->peer, client_auth ? "accepted (client certificate required)"
                                                     : "accepted");
    Lane* lane = lanes[next_lane++ % lanes.size()].get();
    conn->lane = lane;
    if (lane == &lane0()) {
      start_conn(std::move(conn));
      return;
    }
    uint64_t id = conn->id;
    std::string peer_text = conn->peer;
    if (!k::ev::post(lane->el, 0,
                     [this, c = std::move(conn)]() mutable { start_conn(std::move(c)); })) {
      --open;  // the lane has ended; the connection went with the task
      log.connection(id, peer_text, "refused: the server is stopping");
    }
  }

  // On the connection's lane.
  void start_conn(std::unique_ptr<Conn> conn) {
    Lane& lane = *conn->lane;
    if (K_io_add_to_loop(conn->io, lane.el, &Impl::on_conn, conn.get()) != K_IO_OK) {
      --open;
      log.connection(conn->id, conn->peer, "refused: the server is stopping");
      return;
    }
    uint64_t id = conn->id;
    lane.conns[id] = std::move(conn);
  }

  void close_conn(Conn* c) {
    Lane& lane = *c->lane;
    if (lane.conns.erase(c->id)) --open;
  }

  static void on_conn(K_event_loop_t*, int event, K_io_t* io, void* arg) {
    auto* c = static_cast<Conn*>(arg);
    Impl* self = c->lane->impl;
    switch (event) {
      case K_EVENT_CONNECTED:
        self->write_log(*c->lane);  // the lane's lines stay in the order of what happened
        self->log.connection(c->id, c->peer,
                             std::string("connected ") + K_io_tls_protocol(io) + " " +
                                 K_io_tls_cipher(io));
        break;
      case K_EVENT_READ:
        self->on_read(c);
        break;
      case K_EVENT_DISCONNECTED:
      case K_EVENT_ERROR: {
        char buf[256] = "";
        K_io_errormsg(io, buf, sizeof buf);
        self->write_log(*c->lane);
        self->log.connection(c->id, c->peer,
                             std::string(event == K_EVENT_ERROR ? "error: " : "closed: ") + buf);
        self->close_conn(c);
        break;
      }
      default:
        break;
    }
  }

  // Writes the lane's batch of log lines.
  void write_log(Lane& lane) {
    if (!lane.log_batch.empty()) log.write(lane.log_batch);
    lane.log_batch.clear();
    lane.log_lines = 0;
  }

  static void on_log_timer(K_event_loop_t*, int, K_io_t*, void* arg) {
    auto* lane = static_cast<Lane*>(arg);
    lane->log_timer_armed = false;
    lane->impl->write_log(*lane);
  }

  // Lets go of the records beyond the kept ones. After the replies: the oldest records are cold
  // in memory, and freeing them is slow.
  void drop_old_records(Lane& lane) {
    {
      std::scoped_lock lock(lane.mu);
      while (lane.recent.size() > kKeptRequests) {
        lane.dropped.push_back(std::move(lane.recent.front().req));
        lane.recent.pop_front();
      }
    }
    lane.dropped.clear();
  }

  // Makes the lines of what the current read brought; the batch is written once it is full,
  // else by the lane's timer.
  void log_read(Lane& lane) {
    for (const Lane::Unlogged& u : lane.unlogged) {
      if (u.req)
        add_request_line(&lane.log_batch, *u.req, u.note);
      else
        add_malformed_line(&lane.log_batch, u.conn_id, u.reason);
      ++lane.log_lines;
    }
    lane.unlogged.clear();
    if (lane.log_batch.empty()) return;
    if (lane.log_lines >= kLogBatchLines || lane.log_batch.size() >= kLogBatchBytes ||
        opts.log_delay_ms <= 0) {
      write_log(lane);
    } else if (!lane.log_timer_armed) {
      lane.log_timer_armed =
          lane.log_timer && K_event_timer_start(lane.log_timer, opts.log_delay_ms);
      if (!lane.log_timer_armed) write_log(lane);
    }
  }

  // The replies of this read first, then the log lines of its requests: the client does not
  // wait for those.
  void flush(Conn* c) {
    Lane& lane = *c->lane;
    if (!lane.out.empty()) {
      K_io_write(c->io, lane.out.data(), lane.out.size());
      lane.out.clear();
    }
    log_read(lane);
    drop_old_records(lane);
  }

  void on_read(Conn* c) {
    Lane& lane = *c->lane;
    for (;;) {
      size_t n = sizeof lane.read_buf;
      if (K_io_read_bytes(c->io, lane.read_buf, &n) != K_IO_OK || n == 0) break;
      K_stx_reader_feed(c->reader, lane.read_buf, n);
      OPENSSL_cleanse(lane.read_buf, n);  // requests carry card data
    }
    K_stx_msg_t msg;
    for (;;) {
      int rc = K_stx_reader_next(c->reader, &msg);
      if (rc == K_STX_INCOMPLETE) break;
      if (rc == K_STX_MALFORMED) {
        Lane::Unlogged& u = lane.unlogged.emplace_back();
        u.conn_id = c->id;
        u.reason = msg.reason ? msg.reason : "malformed";
        continue;
      }
      // A drop ends the connection and its reader: nothing more is read from it.
      if (!on_request(c, msg)) return;
    }
    flush(c);
  }

  void decrypt(Request* req) {
    const std::string* e_id = find_pair(req->pairs, "e_id");
    if (!e_id || e_id->rfind("VEILSTRAND|", 0) != 0) return;
    std::vector<uint8_t> key;
    std::string why;
    if (!standin->unwrap(*e_id, &key, &why)) {
      req->error = why;
      return;
    }
    for (const auto& [k, v] : req->pairs) {
      std::string_view name = k;
      if (name.size() < 3 || !iequals(name.substr(0, 2), "e_")) continue;
      // e_id is the wrap itself; an e_e_id came from a device and stays as it was.
      if (name.size() >= 4 && iequals(name.substr(name.size() - 4), "e_id")) continue;
      std::string clear;
      if (decrypt_value(key, v, &clear, &why)) {
        req->decrypted[k] = std::move(clear);
      } else {
        req->decrypted[k] = "";
        if (req->error.empty()) req->error = k + ": " + why;
      }
    }
  }

  static const Rule* match(const Rules& rules, const Pairs& pairs) {
    const std::vector<Rule>& list = rules.scenario.rules;
    for (size_t i = 0; i < list.size(); ++i) {
      if (!rule_matches(list[i], pairs)) continue;
      if (rules.left[i] && !take_one(*rules.left[i])) continue;
      return &list[i];
    }
    return nullptr;
  }

  // Keeps the request for the accessors and counts it; wakes wait_requests.
  void record(Lane& lane, std::shared_ptr<const Request> req, const std::string& action) {
    uint64_t seq = next_seq.fetch_add(1, std::memory_order_relaxed);
    {
      std::scoped_lock lock(lane.mu);
      ++lane.per_action[action];
      lane.recent.push_back(Record{seq, std::move(req)});
    }
    // Sequentially consistent with the waiter's count and check: either the waiter sees the
    // new total or this lane sees the waiter.
    total.fetch_add(1);
    if (waiters.load() > 0) {
      { std::scoped_lock lock(wait_mu); }
      cv.notify_all();
    }
  }

  // False when the request dropped the connection (`c` is gone then).
  bool on_request(Conn* c, const K_stx_msg_t& msg) {
    Lane& lane = *c->lane;
    auto req = std::make_shared<Request>();
    req->conn_id = c->id;
    if (msg.id) req->identifier.assign(reinterpret_cast<const char*>(msg.id), msg.id_len);
    parse_request_pairs(
        std::string_view(reinterpret_cast<const char*>(msg.body), msg.body ? msg.body_len : 0),
        &req->pairs);
    decrypt(req.get());

    const Rules& rules = lane.current_rules();
    Reply& reply = lane.reply;
    if (req->pairs.empty()) {
      reply = Reply{Reply::Kind::kKv,
                    {{"code", "DENY"},
                     {"verbiage", "Empty request"},
                     {"vorex_code", "DATA_BADTRANS"}},
                    {},
                    0};
    } else {
      responder->answer(*req, rules.scenario, match(rules, req->pairs), &reply);
    }
    const std::string* a = find_pair(req->pairs, "action");
    std::string action = lower(a ? *a : std::string());
    if (action != "setlogging" && responder->buffering())
      responder->buffer_line(request_json(*req, reply));
    Lane::Unlogged& u = lane.unlogged.emplace_back();
    u.req = req;
    note_reply(reply, &u.note);
    const std::string& id = req->identifier;
    record(lane, req, action);
    return send_reply(c, id, reply);
  }

  // Sends what came before and logs it, then closes the connection.
  void drop_now(Conn* c) {
    flush(c);
    write_log(*c->lane);
    log.connection(c->id, c->peer, "dropped by the scenario");
    close_conn(c);
  }

  // False when the reply was a drop done now (`c` is gone then).
  bool send_reply(Conn* c, const std::string& id, const Reply& reply) {
    Lane& lane = *c->lane;
    if (reply.kind == Reply::Kind::kNone) return true;
    bool drop = reply.kind == Reply::Kind::kDrop;
    K_event_timer_t* timer = nullptr;
    if (reply.delay_ms > 0) timer = K_event_timer_add(lane.el, &Impl::on_pending, nullptr);
    if (!timer) {  // no delay, or no timer for it: now
      if (drop) {
        drop_now(c);
        return false;
      }
      append_reply_frame(&lane.out, id, reply);
      return true;
    }
    // Added from the connection's callback, the timer is on the connection's lane.
    auto* p = new Pending{c, timer, {}, drop};
    if (!drop) append_reply_frame(&p->bytes, id, reply);
    c->pendings.insert(p);
    K_event_timer_set_callback(timer, &Impl::on_pending, p);
    K_event_timer_set_firecount(timer, 1);
    K_event_timer_start(timer, reply.delay_ms);
    return true;
  }

  static void on_pending(K_event_loop_t*, int, K_io_t*, void* arg) {
    std::unique_ptr<Pending> p(static_cast<Pending*>(arg));
    Conn* c = p->conn;
    Impl* self = c->lane->impl;
    c->pendings.erase(p.get());
    K_event_timer_remove(p->timer);
    if (p->drop) {
      self->drop_now(c);
      return;
    }
    K_io_write(c->io, p->bytes.data(), p->bytes.size());
  }

  void shutdown_lane(Lane& lane) {
    open -= lane.conns.size();
    lane.conns.clear();
    if (&lane == &lane0()) {
      K_io_destroy(listener);
      listener = nullptr;
      if (refuse_fd >= 0) close(refuse_fd);
      refuse_fd = -1;
    }
    K_event_loop_finish(lane.el);
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { stop(); }

std::unique_ptr<Server> Server::start(const Options& opts, std::string* err) {
  std::string scratch;
  if (!err) err = &scratch;
  auto impl = std::make_unique<Impl>();
  impl->opts = opts;
  impl->port = opts.port;
  if (opts.port < 0 || opts.port > 65535) {
    *err = "port " + std::to_string(opts.port) + " is outside 0-65535";
    return nullptr;
  }
  if (opts.dir.empty()) {
    impl->dir = make_temp_dir();
    impl->own_dir = true;
    if (impl->dir.empty()) {
      *err = "cannot create a temporary directory";
      return nullptr;
    }
  } else {
    impl->dir = opts.dir;
    std::error_code ec;
    std::filesystem::create_directories(impl->dir, ec);
    if (ec) {
      *err = "cannot create directory " + impl->dir + ": " + ec.message();
      return nullptr;
    }
  }
  bool loaded = !opts.cert_file.empty() || !opts.key_file.empty() || !opts.ca_file.empty();
  if (loaded) {
    if (opts.cert_file.empty() || opts.key_file.empty() || opts.ca_file.empty()) {
      *err = "certificate, key and CA files must be given together";
      return nullptr;
    }
    impl->certs.server_cert = opts.cert_file;
    impl->certs.server_key = opts.key_file;
    impl->certs.ca_cert = opts.ca_file;
  } else if (!generate_cert_files(impl->dir, &impl->certs, err)) {
    return nullptr;
  }
  if (!opts.standin_key_file.empty()) {
    impl->standin = StandinKey::load(opts.standin_key_file, err);
    if (!impl->standin) return nullptr;
  } else {
    impl->standin = StandinKey::generate(err);
    if (!impl->standin || !impl->standin->write_private(impl->dir + "/standin.key", err))
      return nullptr;
  }
  if (!opts.standin_key_id.empty()) impl->standin->set_id(opts.standin_key_id);
  impl->log_path = opts.log_file.empty() ? impl->dir + "/requests.jsonl" : opts.log_file;
  if (!impl->log.open(impl->log_path, err)) return nullptr;

  char buf[256] = "";
  impl->ctx_plain = K_tls_ctx_server_create(impl->certs.server_cert.c_str(),
                                            impl->certs.server_key.c_str(), buf, sizeof buf);
  impl->ctx_client_auth = K_tls_ctx_server_create(impl->certs.server_cert.c_str(),
                                                  impl->certs.server_key.c_str(), buf, sizeof buf);
  if (!impl->ctx_plain || !impl->ctx_client_auth ||
      K_tls_ctx_set_ca_file(impl->ctx_client_auth, impl->certs.ca_cert.c_str(), buf, sizeof buf) !=
          K_TLS_OK) {
    *err = std::string("TLS server context: ") + buf;
    return nullptr;
  }
  impl->responder = std::make_unique<Responder>(impl->standin.get());
  impl->rules = rules_of(opts.scenario);

  unsigned lanes = opts.lanes;
  if (lanes == 0)
    lanes = std::clamp(std::thread::hardware_concurrency() / 4, 1u, kMaxDefaultLanes);
  for (unsigned i = 0; i < lanes; ++i) {
    auto lane = std::make_unique<Impl::Lane>();
    lane->impl = impl.get();
    lane->el = K_event_loop_create(1);
    if (lane->el) lane->log_timer = K_event_timer_add(lane->el, &Impl::on_log_timer, lane.get());
    if (lane->log_timer) K_event_timer_set_firecount(lane->log_timer, 1);
    if (!lane->el) {
      *err = "cannot create the event loop";
      return nullptr;
    }
    impl->lanes.push_back(std::move(lane));
  }
  bool ok = opts.scenario.refuse_connections ? impl->refuse_now(err) : impl->listen_now(err);
  if (!ok) return nullptr;
  for (size_t i = 0; i < impl->lanes.size(); ++i) {
    K_event_loop_t* el = impl->lanes[i]->el;
    impl->lanes[i]->thread = std::thread([el, i] {
      std::string name = "paysim-lane-" + std::to_string(i);
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      K_event_loop_run(el);
    });
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

void Server::stop() {
  Impl* d = impl_.get();
  if (d->stopped.exchange(true)) return;
  // Lane 0 first: once its listener is gone no connection is handed to the other lanes, and
  // a hand-over already on its way runs before their shutdown task.
  for (auto& lane : d->lanes) {
    Impl::Lane* l = lane.get();
    d->run_on(*l, [d, l] { d->shutdown_lane(*l); });
  }
  for (auto& lane : d->lanes)
    if (lane->thread.joinable()) lane->thread.join();
  for (auto& lane : d->lanes) d->write_log(*lane);  // the lanes have ended: nothing is lost
}

void Server::flush_log() {
  Impl* d = impl_.get();
  if (d->stopped.load()) return;  // stop() has written every line
  for (auto& lane : d->lanes) {
    Impl::Lane* l = lane.get();
    Impl::run_on(*l, [d, l] { d->write_log(*l); });
  }
}

int Server::port() const { return impl_->port.load(); }
const std::string& Server::address() const { return impl_->opts.address; }
const std::string& Server::dir() const { return impl_->dir; }
const std::string& Server::ca_file() const { return impl_->certs.ca_cert; }
const std::string& Server::cert_file() const { return impl_->certs.server_cert; }
const std::string& Server::key_file() const { return impl_->certs.server_key; }
const std::string& Server::client_cert_file() const { return impl_->certs.client_cert; }
const std::string& Server::client_key_file() const { return impl_->certs.client_key; }
const std::string& Server::log_file() const { return impl_->log_path; }
const std::string& Server::standin_key_id() const { return impl_->standin->id(); }
const std::string& Server::standin_public_pem() const { return impl_->standin->public_pem(); }
unsigned Server::lanes() const { return static_cast<unsigned>(impl_->lanes.size()); }

void Server::set_scenario(const Scenario& s) {
  impl_->set_rules(rules_of(s));
  set_refuse_connections(s.refuse_connections);
}

void Server::add_rule(const Rule& r) {
  impl_->change_rules([&](Rules* rules) {
    rules->scenario.rules.push_back(r);
    rules->left.push_back(countdown_of(r));
  });
}

void Server::clear_rules() {
  impl_->change_rules([](Rules* rules) {
    rules->scenario.rules.clear();
    rules->left.clear();
  });
}

void Server::set_refuse_connections(bool on) {
  if (impl_->stopped.load()) return;
  impl_->change_rules([on](Rules* rules) { rules->scenario.refuse_connections = on; });
  impl_->set_refuse(on);
}

void Server::set_require_client_cert(bool on) {
  impl_->change_rules([on](Rules* rules) { rules->scenario.require_client_cert = on; });
}

uint64_t Server::requests_seen() const { return impl_->total.load(); }

uint64_t Server::requests_seen(const std::string& action) const {
  std::string key = lower(action);
  uint64_t n = 0;
  for (const auto& lane : impl_->lanes) {
    std::scoped_lock lock(lane->mu);
    auto it = lane->per_action.find(key);
    if (it != lane->per_action.end()) n += it->second;
  }
  return n;
}

uint64_t Server::connections_accepted() const { return impl_->accepted.load(); }
uint64_t Server::connections_open() const { return impl_->open.load(); }

std::vector<Request> Server::requests() const {
  std::vector<Impl::Record> all;
  for (const auto& lane : impl_->lanes) {
    std::scoped_lock lock(lane->mu);
    all.insert(all.end(), lane->recent.begin(), lane->recent.end());
  }
  std::sort(all.begin(), all.end(),
            [](const Impl::Record& a, const Impl::Record& b) { return a.seq < b.seq; });
  size_t skip = all.size() > kKeptRequests ? all.size() - kKeptRequests : 0;
  std::vector<Request> out;
  out.reserve(all.size() - skip);
  for (size_t i = skip; i < all.size(); ++i) out.push_back(*all[i].req);
  return out;
}

bool Server::wait_requests(uint64_t n, int64_t timeout_ms) const {
  std::unique_lock lock(impl_->wait_mu);
  impl_->waiters.fetch_add(1);
  bool ok = impl_->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                               [&] { return impl_->total.load() >= n; });
  impl_->waiters.fetch_sub(1);
  return ok;
}

}  // namespace paysim
