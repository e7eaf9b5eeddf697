#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "answers.h"
#include "certs.h"
#include "kbase/buf.h"
#include "kbase/event.h"
#include "kbase/hash_dict.h"
#include "kbase/io.h"
#include "kbase/stx.h"
#include "kbase/tls.h"
#include "payserver.h"
#include "request_log.h"
#include "scenario.h"
#include "standin_key.h"

namespace paysim {
namespace {

constexpr size_t kMaxFrame = 1 << 20;
constexpr size_t kKeptRequests = 10000;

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

}  // namespace

struct Server::Impl {
  struct Conn {
    Impl* impl = nullptr;
    uint64_t id = 0;
    K_io_t* io = nullptr;
    K_stx_reader_t* reader = nullptr;
    K_buf_t* in = nullptr;
    std::string peer;
    ~Conn() {
      K_io_destroy(io);
      K_stx_reader_destroy(reader);
      K_buf_destroy(in);
    }
  };
  // A reply (or a drop) that waits for its delay.
  struct Pending {
    Impl* impl = nullptr;
    uint64_t conn_id = 0;
    K_event_timer_t* timer = nullptr;
    std::string bytes;
    bool drop = false;
  };

  Options opts;
  std::string dir;
  bool own_dir = false;
  CertFiles certs;
  std::string log_path;
  std::unique_ptr<StandinKey> standin;
  RequestLog log;
  std::atomic<int> port{0};  // written on the loop thread when the listener is made again

  K_event_loop_t* el = nullptr;
  std::thread thread;
  K_tls_ctx_t* ctx_plain = nullptr;
  K_tls_ctx_t* ctx_client_auth = nullptr;

  // Loop thread only.
  K_io_t* listener = nullptr;
  int refuse_fd = -1;
  std::map<uint64_t, std::unique_ptr<Conn>> conns;
  std::set<Pending*> pendings;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  Scenario scenario;               // GUARDED_BY(mu)
  std::vector<int> rule_left;      // GUARDED_BY(mu); -1: for ever
  std::unique_ptr<Responder> responder;  // GUARDED_BY(mu)
  std::deque<Request> requests;    // GUARDED_BY(mu); the latest kKeptRequests
  uint64_t total = 0;              // GUARDED_BY(mu)
  std::map<std::string, uint64_t> per_action;  // GUARDED_BY(mu); lower-case action
  std::atomic<uint64_t> accepted{0};
  std::atomic<uint64_t> open{0};
  bool stopped = false;            // GUARDED_BY(mu)

  ~Impl() {
    K_tls_ctx_destroy(ctx_plain);
    K_tls_ctx_destroy(ctx_client_auth);
    if (el) K_event_loop_destroy(el);
    if (own_dir && !dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  }

  void set_scenario_locked(const Scenario& s) {
    scenario = s;
    rule_left.clear();
    for (const Rule& r : scenario.rules) rule_left.push_back(r.times > 0 ? r.times : -1);
  }

  // Runs `fn` on the loop thread and waits for it; false when the loop has ended.
  bool run_on_loop(std::function<void()> fn) {
    if (K_event_loop_is_loop_thread(el)) {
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
    if (!K_event_task_add(el, cb, task)) {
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
    if (K_io_add_to_loop(listener, el, &Impl::on_listener, this) != K_IO_OK) {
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
      run_on_loop([&] {
        if (refuse_fd >= 0) close(refuse_fd);
        refuse_fd = -1;
        if (!listener && !listen_now(&err)) log.malformed(0, "listen: " + err);
      });
      return;
    }
    run_on_loop([&] {
      K_io_destroy(listener);
      listener = nullptr;
    });
    // The listener's socket is closed by the loop in a later turn; until then the port cannot
    // be bound again. Each attempt is a turn of its own.
    bool bound = false;
    for (int i = 0; i < 1000 && !bound; ++i)
      run_on_loop([&] { bound = refuse_fd >= 0 || refuse_now(&err); });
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

  void adopt(K_io_t* io) {
    auto conn = std::make_unique<Conn>();
    conn->impl = this;
    conn->id = ++accepted;
    conn->io = io;
    conn->reader = K_stx_reader_create(kMaxFrame);
    conn->in = K_buf_create(4096);
    char peer[64] = "";
    K_io_peer_addr(io, peer, sizeof peer);
    conn->peer = std::string(peer) + ":" + std::to_string(K_io_peer_port(io));
    bool client_auth;
    {
      std::scoped_lock lock(mu);
      client_auth = scenario.require_client_cert;
    }
    char buf[256] = "";
    if (K_io_tls_server_add(io, client_auth ? ctx_client_auth : ctx_plain, buf, sizeof buf) !=
            K_TLS_OK ||
        K_io_add_to_loop(io, el, &Impl::on_conn, conn.get()) != K_IO_OK) {
      log.connection(conn->id, conn->peer, std::string("refused: ") + buf);
      return;  // the connection goes with `conn`
    }
    ++open;
    log.connection(conn->id, conn->peer, client_auth ? "accepted (client certificate required)"
                                                     : "accepted");
    conns[conn->id] = std::move(conn);
  }

  void close_conn(uint64_t id) {
    if (conns.erase(id)) --open;
  }

  static void on_conn(K_event_loop_t*, int event, K_io_t* io, void* arg) {
    auto* c = static_cast<Conn*>(arg);
    Impl* self = c->impl;
    switch (event) {
      case K_EVENT_CONNECTED:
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
        self->log.connection(c->id, c->peer,
                             std::string(event == K_EVENT_ERROR ? "error: " : "closed: ") + buf);
        self->close_conn(c->id);
        break;
      }
      default:
        break;
    }
  }

  void on_read(Conn* c) {
    uint64_t id = c->id;
    for (;;) {
      int rc = K_io_read(c->io, c->in);
      if (rc != K_IO_OK) break;
    }
    K_stx_reader_feed(c->reader, K_buf_data(c->in), K_buf_len(c->in));
    K_buf_clear(c->in);
    K_stx_msg_t msg;
    for (;;) {
      int rc = K_stx_reader_next(c->reader, &msg);
      if (rc == K_STX_INCOMPLETE) break;
      if (rc == K_STX_MALFORMED) {
        log.malformed(id, msg.reason ? msg.reason : "malformed");
        continue;
      }
      on_request(c, msg);
      // A drop ends the connection and its reader: nothing more is read from it.
      if (!conns.count(id)) return;
    }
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
      if (k.size() < 3 || !iequals(k.substr(0, 2), "e_")) continue;
      // e_id is the wrap itself; an e_e_id came from a device and stays as it was.
      if (k.size() >= 4 && iequals(k.substr(k.size() - 4), "e_id")) continue;
      std::string clear;
      if (decrypt_value(key, v, &clear, &why)) {
        req->decrypted[k] = clear;
      } else {
        req->decrypted[k] = "";
        if (req->error.empty()) req->error = k + ": " + why;
      }
    }
  }

  void on_request(Conn* c, const K_stx_msg_t& msg) {
    Request req;
    req.conn_id = c->id;
    if (msg.id) req.identifier.assign(reinterpret_cast<const char*>(msg.id), msg.id_len);
    K_hash_dict_t* d = K_hash_dict_create_request();
    K_stx_parse_kv(msg.body, msg.body_len, d);
    size_t pos = 0;
    const char *k = nullptr, *v = nullptr;
    while (K_hash_dict_next(d, &pos, &k, &v)) req.pairs.emplace_back(k, v);
    K_hash_dict_destroy(d);
    decrypt(&req);

    Reply reply;
    {
      std::scoped_lock lock(mu);
      const Rule* rule = nullptr;
      for (size_t i = 0; i < scenario.rules.size(); ++i) {
        if (rule_left[i] == 0 || !rule_matches(scenario.rules[i], req.pairs)) continue;
        if (rule_left[i] > 0) --rule_left[i];
        rule = &scenario.rules[i];
        break;
      }
      reply = req.pairs.empty() ? Reply{Reply::Kind::kKv,
                                        {{"code", "DENY"},
                                         {"verbiage", "Empty request"},
                                         {"vorex_code", "DATA_BADTRANS"}},
                                        {},
                                        0}
                                : responder->answer(req, scenario, rule);
      std::string action;
      if (const std::string* a = find_pair(req.pairs, "action")) action = *a;
      for (char& ch : action) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
      ++per_action[action];
      if (action != "setlogging") responder->buffer_line(request_json(req, reply));
      requests.push_back(req);
      if (requests.size() > kKeptRequests) requests.pop_front();
      ++total;
    }
    cv.notify_all();
    log.request(req, reply);
    send_reply(c, req.identifier, reply);
  }

  void send_reply(Conn* c, const std::string& id, const Reply& reply) {
    std::string bytes;
    if (reply.kind == Reply::Kind::kKv || reply.kind == Reply::Kind::kText) {
      K_buf_t* out = K_buf_create(512);
      if (reply.kind == Reply::Kind::kKv) {
        K_hash_dict_t* d = K_hash_dict_create(reply.kv.size(), K_HASH_DICT_ORDERED);
        for (const auto& [k, v] : reply.kv) K_hash_dict_insert(d, k.c_str(), v.c_str());
        K_stx_write(out, id.data(), id.size(), d);
        K_hash_dict_destroy(d);
      } else {
        K_stx_write_raw(out, id.data(), id.size(), reply.text.data(), reply.text.size());
      }
      bytes.assign(reinterpret_cast<const char*>(K_buf_data(out)), K_buf_len(out));
      K_buf_destroy(out);
    } else if (reply.kind == Reply::Kind::kNone) {
      return;
    }
    bool drop = reply.kind == Reply::Kind::kDrop;
    if (reply.delay_ms <= 0) {
      deliver(c->id, bytes, drop);
      return;
    }
    auto* p = new Pending{this, c->id, nullptr, std::move(bytes), drop};
    p->timer = K_event_timer_add(el, &Impl::on_pending, p);
    if (!p->timer) {
      deliver(p->conn_id, p->bytes, p->drop);
      delete p;
      return;
    }
    K_event_timer_set_firecount(p->timer, 1);
    pendings.insert(p);
    K_event_timer_start(p->timer, reply.delay_ms);
  }

  void deliver(uint64_t conn_id, const std::string& bytes, bool drop) {
    auto it = conns.find(conn_id);
    if (it == conns.end()) return;  // the client went meanwhile
    if (drop) {
      log.connection(conn_id, it->second->peer, "dropped by the scenario");
      close_conn(conn_id);
      return;
    }
    K_io_write(it->second->io, bytes.data(), bytes.size());
  }

  static void on_pending(K_event_loop_t*, int, K_io_t*, void* arg) {
    auto* p = static_cast<Pending*>(arg);
    Impl* self = p->impl;
    self->deliver(p->conn_id, p->bytes, p->drop);
    self->pendings.erase(p);
    K_event_timer_remove(p->timer);
    delete p;
  }

  void shutdown_on_loop() {
    for (Pending* p : pendings) {
      K_event_timer_remove(p->timer);
      delete p;
    }
    pendings.clear();
    conns.clear();
    open = 0;
    K_io_destroy(listener);
    listener = nullptr;
    if (refuse_fd >= 0) close(refuse_fd);
    refuse_fd = -1;
    K_event_loop_finish(el);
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
  impl->set_scenario_locked(opts.scenario);
  impl->el = K_event_loop_create(1);
  if (!impl->el) {
    *err = "cannot create the event loop";
    return nullptr;
  }
  bool ok = opts.scenario.refuse_connections ? impl->refuse_now(err) : impl->listen_now(err);
  if (!ok) return nullptr;
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { K_event_loop_run(raw->el); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

void Server::stop() {
  Impl* d = impl_.get();
  {
    std::scoped_lock lock(d->mu);
    if (d->stopped) return;
    d->stopped = true;
  }
  d->run_on_loop([d] { d->shutdown_on_loop(); });
  if (d->thread.joinable()) d->thread.join();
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

void Server::set_scenario(const Scenario& s) {
  bool refuse;
  {
    std::scoped_lock lock(impl_->mu);
    impl_->set_scenario_locked(s);
    refuse = s.refuse_connections;
  }
  set_refuse_connections(refuse);
}

void Server::add_rule(const Rule& r) {
  std::scoped_lock lock(impl_->mu);
  impl_->scenario.rules.push_back(r);
  impl_->rule_left.push_back(r.times > 0 ? r.times : -1);
}

void Server::clear_rules() {
  std::scoped_lock lock(impl_->mu);
  impl_->scenario.rules.clear();
  impl_->rule_left.clear();
}

void Server::set_refuse_connections(bool on) {
  {
    std::scoped_lock lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->scenario.refuse_connections = on;
  }
  impl_->set_refuse(on);
}

void Server::set_require_client_cert(bool on) {
  std::scoped_lock lock(impl_->mu);
  impl_->scenario.require_client_cert = on;
}

uint64_t Server::requests_seen() const {
  std::scoped_lock lock(impl_->mu);
  return impl_->total;
}

uint64_t Server::requests_seen(const std::string& action) const {
  std::string key = action;
  for (char& ch : key) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
  std::scoped_lock lock(impl_->mu);
  auto it = impl_->per_action.find(key);
  return it == impl_->per_action.end() ? 0 : it->second;
}

uint64_t Server::connections_accepted() const { return impl_->accepted.load(); }
uint64_t Server::connections_open() const { return impl_->open.load(); }

std::vector<Request> Server::requests() const {
  std::scoped_lock lock(impl_->mu);
  return std::vector<Request>(impl_->requests.begin(), impl_->requests.end());
}

bool Server::wait_requests(uint64_t n, int64_t timeout_ms) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                            [&] { return impl_->total >= n; });
}

}  // namespace paysim
