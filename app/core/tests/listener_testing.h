#pragma once
// The client listener's test harness: a single-lane loop on a virtual clock that only the test
// moves, driven from the test thread; Halvani's settings and log in a scratch directory; TLS
// clients over loopback; a stand-in dispatcher that records each request and answers it (or
// keeps it for later); and a stand-in deny list and failure history.
//
// Real sockets answer in their own time, so waiting means turning the loop, yielding when a turn
// runs nothing, until a condition holds; a bound on idle turns turns a hang into a failure.

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/client/comm.h"
#include "core/client/peer.h"
#include "core/config/settings.h"
#include "core/listener/listener.h"
#include "core/log/logging.h"
#include "kbase/buf.h"
#include "kbase/event.h"
#include "kbase/handles.hpp"
#include "kbase/io.h"
#include "kbase/tls.h"
#include "settings_testing.h"

namespace h::testing {

// ---- Certificates ----

struct CertFiles {
  std::string cert;
  std::string key;
};

// A self-signed pair for `cn` (also a DNS name) and the loopback addresses, written into `dir`
// as <stem>.cert and <stem>.key.
inline CertFiles write_cert(const std::string& dir, const std::string& stem, const char* cn) {
  CertFiles f{dir + "/" + stem + ".cert", dir + "/" + stem + ".key"};
  const char* dns[] = {cn};
  const char* ips[] = {"127.0.0.1", "::1"};
  K_tls_selfsigned_t o{cn, "Test", dns, 1, ips, 2, 86400};
  char err[256] = "";
  EXPECT_EQ(K_tls_selfsigned_write(&o, f.cert.c_str(), f.key.c_str(), err, sizeof err), K_TLS_OK)
      << err;
  return f;
}

// One "localhost" pair for the whole program: making RSA keys is slow.
inline const CertFiles& shared_cert() {
  static TempDir dir;
  static CertFiles files = write_cert(dir.path(), "shared", "localhost");
  return files;
}

// The subject common name and organisation and the DNS and IP names of a PEM certificate.
struct CertNames {
  std::string cn;
  std::string org;
  std::set<std::string> dns;
  std::set<std::string> ips;
  int64_t valid_seconds = 0;
};

inline CertNames read_cert_names(const std::string& path) {
  CertNames n;
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return n;
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!x) return n;
  char buf[256] = "";
  X509_NAME* subj = X509_get_subject_name(x);
  if (X509_NAME_get_text_by_NID(subj, NID_commonName, buf, sizeof buf) > 0) n.cn = buf;
  if (X509_NAME_get_text_by_NID(subj, NID_organizationName, buf, sizeof buf) > 0) n.org = buf;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type == GEN_DNS) {
      n.dns.insert(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)));
    } else if (g->type == GEN_IPADD) {
      const unsigned char* p = ASN1_STRING_get0_data(g->d.iPAddress);
      int len = ASN1_STRING_length(g->d.iPAddress);
      if (len == 4) {
        n.ips.insert(std::to_string(p[0]) + "." + std::to_string(p[1]) + "." +
                     std::to_string(p[2]) + "." + std::to_string(p[3]));
      } else if (len == 16) {
        bool loopback = p[15] == 1;
        for (int j = 0; j < 15; ++j) loopback = loopback && p[j] == 0;
        n.ips.insert(loopback ? "::1" : "other IPv6");
      }
    }
  }
  GENERAL_NAMES_free(names);
  int days = 0, secs = 0;
  ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), X509_get0_notAfter(x));
  n.valid_seconds = int64_t{days} * 86400 + secs;
  X509_free(x);
  return n;
}

// ---- The stand-in deny list and history ----

class FakePeer final : public h::peer::Peer {
 public:
  struct Event {
    int type;
    h_action_t action;
    bool disconnect;
  };
  struct Failure {
    std::string addr;
    uint32_t port;
    std::string error;
  };

  void install() { h::peer::TEST_set(this); }
  static void uninstall() { h::peer::TEST_set(nullptr); }

  bool is_banned(h::comm::Connection& c) override {
    std::lock_guard<std::mutex> lk(mu_);
    return banned_.count(addr_of(c.io)) > 0;
  }
  bool record_event(h::comm::Connection& c, int type, h_action_t action,
                    bool disconnect) override {
    std::lock_guard<std::mutex> lk(mu_);
    events_.push_back({type, action, disconnect});
    if (ban_on_ && type == ban_on_) {
      if (disconnect) c.disconnect();
      return true;
    }
    return false;
  }
  bool record_event_device(h::comm::Connection&, const char* uid, bool open_failure) override {
    std::lock_guard<std::mutex> lk(mu_);
    device_events_.push_back(std::string(uid) + (open_failure ? " open" : ""));
    return false;
  }
  bool is_health_checker(const char* addr) override {
    std::lock_guard<std::mutex> lk(mu_);
    return health_.count(addr) > 0;
  }
  void add_conn_fail(const char* addr, uint32_t port, const char* error) override {
    std::lock_guard<std::mutex> lk(mu_);
    failures_.push_back({addr, port, error});
  }

  // Peers (as the connection reports them, the relayed one for PROXY) that are banned.
  void ban(const std::string& addr) {
    std::lock_guard<std::mutex> lk(mu_);
    banned_.insert(addr);
  }
  // The nth event of a type bans the peer (0: never).
  void ban_on(int type) {
    std::lock_guard<std::mutex> lk(mu_);
    ban_on_ = type;
  }
  void health_checker(const std::string& addr) {
    std::lock_guard<std::mutex> lk(mu_);
    health_.insert(addr);
  }
  // Forgets every event, ban and failure.
  void reset() {
    std::lock_guard<std::mutex> lk(mu_);
    banned_.clear();
    health_.clear();
    ban_on_ = 0;
    events_.clear();
    failures_.clear();
    device_events_.clear();
  }
  int count(int type) {
    std::lock_guard<std::mutex> lk(mu_);
    int n = 0;
    for (const Event& e : events_) n += e.type == type;
    return n;
  }
  std::vector<Event> events() {
    std::lock_guard<std::mutex> lk(mu_);
    return events_;
  }
  std::vector<Failure> failures() {
    std::lock_guard<std::mutex> lk(mu_);
    return failures_;
  }
  std::vector<std::string> device_events() {
    std::lock_guard<std::mutex> lk(mu_);
    return device_events_;
  }

 private:
  static std::string addr_of(K_io_t* io) {
    char buf[128] = "";
    if (K_io_proxy_relayed(io)) {
      K_io_proxy_peer_addr(io, buf, sizeof buf);
    } else {
      K_io_peer_addr(io, buf, sizeof buf);
    }
    return buf;
  }
  std::mutex mu_;
  std::set<std::string> banned_;
  std::set<std::string> health_;
  int ban_on_ = 0;
  std::vector<Event> events_;
  std::vector<Failure> failures_;
  std::vector<std::string> device_events_;
};

// ---- The stand-in dispatcher ----

using DictPtr = k::DictPtr;

// Records every request. Answering: SUCCESS with "echo" = the request's "h_action" and "seq" =
// its place (1 for the first), at once from inside the hand-off; holding: the state is kept
// for the test to answer (reply) and free (release).
class FakeDispatch {
 public:
  struct Seen {
    std::string action;
    int kind = 0;
    std::string id;
    std::string root;
    DictPtr request;
    comm_state_t* comm = nullptr;  // kept while held
  };

  bool hold = false;
  bool refuse = false;  // answer false: the request cannot be linked
  // When set, called instead of answering or holding; returns what the hand-off answers.
  std::function<bool(K_event_loop_t*, K_hash_dict_t*, comm_state_t*)> custom;

  void install() { h::comm::TEST_set_dispatch(&FakeDispatch::fn, this); }
  static void uninstall() { h::comm::TEST_set_dispatch(nullptr, nullptr); }

  size_t size() {
    std::lock_guard<std::mutex> lk(mu_);
    return seen_.size();
  }
  Seen& at(size_t i) {
    std::lock_guard<std::mutex> lk(mu_);
    return seen_.at(i);
  }
  std::vector<std::string> actions() {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<std::string> out;
    for (const Seen& s : seen_) out.push_back(s.action);
    return out;
  }
  // Answers a held request with `pairs` (from this thread) and frees its state.
  void reply(size_t i, std::initializer_list<std::pair<const char*, const char*>> pairs) {
    comm_state_t* comm = take(i);
    DictPtr d(K_hash_dict_create_request());
    for (auto& [k, v] : pairs) K_hash_dict_insert(d.get(), k, v);
    comm_write_io_kvs(comm, d.get(), false, 0);
    comm_state_destroy(comm);
  }
  comm_state_t* take(size_t i) {
    std::lock_guard<std::mutex> lk(mu_);
    comm_state_t* c = seen_.at(i).comm;
    seen_.at(i).comm = nullptr;
    return c;
  }
  ~FakeDispatch() {
    for (Seen& s : seen_) comm_state_destroy(s.comm);
  }

 private:
  static bool fn(K_event_loop_t* el, K_hash_dict_t* request, comm_state_t* comm, void* arg) {
    auto* self = static_cast<FakeDispatch*>(arg);
    Seen s;
    const char* a = K_hash_dict_get(request, "h_action");
    s.action = a ? a : "";
    s.kind = comm->kind;
    s.id = comm->id;
    s.root = comm->root;
    s.request.reset(K_hash_dict_duplicate(request));
    size_t seq;
    {
      std::lock_guard<std::mutex> lk(self->mu_);
      seq = self->seen_.size() + 1;
    }
    if (self->custom) {
      {
        std::lock_guard<std::mutex> lk(self->mu_);
        self->seen_.push_back(std::move(s));
      }
      return self->custom(el, request, comm);
    }
    bool ok = !self->refuse;
    if (self->hold && ok && comm->kind != COMM_TYPE_FUNC) {
      s.comm = comm;
    } else if (ok) {
      DictPtr reply(K_hash_dict_create_request());
      K_hash_dict_insert(reply.get(), "h_errorcode", "SUCCESS");
      K_hash_dict_insert(reply.get(), "code", "AUTH");
      K_hash_dict_insert(reply.get(), "echo", s.action.c_str());
      K_hash_dict_insert(reply.get(), "seq", std::to_string(seq).c_str());
      comm_write_io_kvs(comm, reply.get(), false, 0);
      if (comm->kind == COMM_TYPE_FUNC) {
        comm_func_signal_done(comm);
        comm = nullptr;  // the caller's
      }
    }
    if (comm && !s.comm && comm->kind != COMM_TYPE_FUNC) comm_state_destroy(comm);
    K_hash_dict_destroy(request);
    std::lock_guard<std::mutex> lk(self->mu_);
    self->seen_.push_back(std::move(s));
    return ok;
  }

  std::mutex mu_;
  std::deque<Seen> seen_;
};

// ---- Clients ----

// A client connection and what it saw.
struct Client {
  K_io_t* io = nullptr;
  std::string got;
  bool connected = false;
  bool ended = false;
  int end_event = -1;
  std::string end_text;

  static void cb(K_event_loop_t*, int event, K_io_t* io, void* arg) {
    auto* c = static_cast<Client*>(arg);
    if (event == K_EVENT_CONNECTED) c->connected = true;
    if (event == K_EVENT_READ || event == K_EVENT_DISCONNECTED || event == K_EVENT_ERROR) {
      K_buf_t* b = K_buf_create(0);
      while (K_io_read(io, b) == K_IO_OK) {
      }
      c->got.append(reinterpret_cast<const char*>(K_buf_data(b)), K_buf_len(b));
      K_buf_destroy(b);
    }
    if (event == K_EVENT_DISCONNECTED || event == K_EVENT_ERROR) {
      c->ended = true;
      c->end_event = event;
      char buf[512] = "";
      K_io_errormsg(io, buf, sizeof buf);
      c->end_text = buf;
    }
  }
  void send(const std::string& bytes) const { K_io_write(io, bytes.data(), bytes.size()); }
};

// A layer under TLS that sends `bytes` first, as a PROXY-relaying peer does.
struct Preamble {
  std::string bytes;
  static bool on_event(K_io_t* io, int index, void* handle, int event) {
    auto* p = static_cast<Preamble*>(handle);
    if (event == K_EVENT_CONNECTED && !p->bytes.empty()) {
      size_t len = p->bytes.size();
      K_io_layer_write(io, index - 1, p->bytes.data(), &len);
      p->bytes.erase(0, len);
    }
    return false;
  }
};

// ---- The fixture ----

class ListenerTest : public ::testing::Test {
 protected:
  static constexpr int kIdleTurns = 200000;

  void SetUp() override {
    clock_ = K_event_clock_create_virtual(1000000, false);
    el_ = K_event_loop_create_with_clock(1, clock_);
    client_ctx_ = K_tls_ctx_client_create(false, nullptr, 0);
    K_tls_ctx_set_verify(client_ctx_, K_TLS_VERIFY_NONE);
    dispatch_.install();
    peer_.install();
  }

  void TearDown() override {
    for (Client& c : clients_) K_io_destroy(c.io);
    clients_.clear();
    comm_deinit();
    K_event_loop_run_until_idle(el_);
    K_event_loop_destroy(el_);
    K_event_clock_destroy(clock_);
    K_tls_ctx_destroy(client_ctx_);
    FakeDispatch::uninstall();
    FakePeer::uninstall();
    h_logging_deinit();
    h_settings_destroy();
  }

  // The [halvani] lines naming the shared certificate.
  static std::string cert_lines() {
    return "ssl_cert=" + shared_cert().cert + "\nssl_key=" + shared_cert().key + "\n";
  }

  // A port free on both loopback addresses now.
  static int free_port() {
    for (int tries = 0; tries < 20; ++tries) {
      K_io_t* l4 = K_io_tcp_listen("127.0.0.1", 0, K_IO_NET_IPV4, nullptr, 0);
      int port = K_io_local_port(l4);
      K_io_t* l6 = l4 ? K_io_tcp_listen("::1", port, K_IO_NET_IPV6, nullptr, 0) : nullptr;
      K_io_destroy(l4);
      K_io_destroy(l6);
      if (l4 && (l6 || !have_ipv6())) return port;
    }
    return 0;
  }
  static bool have_ipv6() {
    static const bool v6 = [] {
      K_io_t* l = K_io_tcp_listen("::1", 0, K_IO_NET_IPV6, nullptr, 0);
      K_io_destroy(l);
      return l != nullptr;
    }();
    return v6;
  }

  // Loads a configuration with `halvani_lines` in its [halvani] section (plus `extra` sections)
  // and starts logging.
  bool load(const std::string& halvani_lines, const std::string& extra = "") {
    std::string ini = "[payment_server]\nhost=a.example\nport=443\n[halvani]\n" + halvani_lines +
                      extra + "[logging]\nsystem=file\nfile_directory=" + logs_ +
                      "\nlevel=CRIT|ERROR|WARN|INFO|CONN|TRAN_DETAIL\ntime_prefix=\"\"\n";
    write_file(ini_, ini);
    if (!h_settings_init(ini_.c_str())) return false;
    h_logging_startup_t info{"1.0.0 BUILD 1 (linux)", 0, "single", ini_.c_str(),
                             dir_.path().c_str()};
    h_logging_set_startup(&info);
    char err[256] = "";
    return h_logging_init(nullptr, err, sizeof err);
  }

  // Starts the client side on `ports` (a free port when empty). False with the reason in
  // error_.
  bool start(const std::string& halvani_lines, std::vector<uint64_t> ports = {},
             const std::string& extra = "") {
    if (!load(halvani_lines, extra)) {
      error_ = "configuration or logging did not start";
      return false;
    }
    if (ports.empty()) ports.push_back(static_cast<uint64_t>(port_ = free_port()));
    comm_startup_t s{ports.data(), ports.size(), conf_dir_.c_str(), 0};
    comm_set_startup(&s);
    char err[512] = "";
    bool ok = comm_init(el_, err, sizeof err);
    error_ = err;
    return ok;
  }

  // Turns the loop until `done` holds; false when it stays false for many idle turns.
  bool pump_until(const std::function<bool()>& done) {
    int idle = 0;
    while (!done()) {
      if (K_event_loop_run_once(el_)) {
        idle = 0;
      } else if (++idle > kIdleTurns) {
        return false;
      } else {
        std::this_thread::yield();
      }
    }
    return true;
  }

  // A client to `host` on `port` (the listener's when 0) through TLS (unless `tls` is false),
  // with `preamble` sent before the handshake. Waits until it is up or has ended.
  Client& connect(const char* host = "127.0.0.1", int family = K_IO_NET_IPV4, bool tls = true,
                  const std::string& preamble = "", int port = 0, K_tls_ctx_t* ctx = nullptr,
                  const char* sni = nullptr) {
    Client& c = clients_.emplace_back();
    char err[256] = "";
    c.io = K_io_tcp_client(host, port ? port : port_, family, err, sizeof err);
    EXPECT_NE(c.io, nullptr) << err;
    if (!c.io) return c;
    if (!preamble.empty()) {
      auto* p = new Preamble{preamble};
      K_io_layer_cbs_t cbs{};
      cbs.processevent = &Preamble::on_event;
      cbs.destroy = [](K_io_t*, int, void* handle) { delete static_cast<Preamble*>(handle); };
      EXPECT_GE(K_io_layer_add(c.io, "preamble", p, &cbs), 0);
    }
    if (tls) {
      EXPECT_EQ(K_io_tls_client_add(c.io, ctx ? ctx : client_ctx_, sni ? sni : "localhost", err,
                                    sizeof err),
                K_TLS_OK)
          << err;
    }
    EXPECT_EQ(K_io_add_to_loop(c.io, el_, &Client::cb, &c), K_IO_OK);
    EXPECT_TRUE(pump_until([&c] { return c.connected || c.ended; }));
    return c;
  }

  // Waits until the client holds `n` bytes more than `from` or has ended.
  bool wait_bytes(Client& c, size_t n) {
    return pump_until([&c, n] { return c.got.size() >= n || c.ended; });
  }
  bool wait_text(Client& c, const std::string& text) {
    return pump_until([&c, &text] { return c.got.find(text) != std::string::npos || c.ended; }) &&
           c.got.find(text) != std::string::npos;
  }
  bool wait_end(Client& c) {
    return pump_until([&c] { return c.ended; });
  }
  // Turns the loop until it has run nothing for a while: what the sockets still carry arrives.
  void settle(int idle_turns = 2000) {
    for (int idle = 0; idle < idle_turns;) {
      if (K_event_loop_run_once(el_)) {
        idle = 0;
      } else {
        ++idle;
        std::this_thread::yield();
      }
    }
  }
  bool wait_dispatched(size_t n) {
    return pump_until([this, n] { return dispatch_.size() >= n; });
  }

  // The log so far, once every queued line is written.
  std::string log() {
    h_logging_flush(-1);
    return read_file(logs_ + "/halvani.log");
  }
  bool logged(const std::string& part) { return log().find(part) != std::string::npos; }
  // Ends one case of a table: its clients, the client side, logging and settings go, and the
  // stand-in deny list forgets it.
  void end_case() {
    for (Client& cl : clients_) K_io_destroy(cl.io);
    clients_.clear();
    comm_deinit();
    h_logging_deinit();
    h_settings_destroy();
    peer_.reset();
  }

  TempDir dir_;
  std::string ini_ = dir_.file("halvani.ini");
  std::string logs_ = dir_.file("logs");
  std::string conf_dir_ = dir_.path();
  std::string error_;
  int port_ = 0;
  K_event_clock_t* clock_ = nullptr;
  K_event_loop_t* el_ = nullptr;
  K_tls_ctx_t* client_ctx_ = nullptr;
  std::deque<Client> clients_;
  FakeDispatch dispatch_;
  FakePeer peer_;
};

// An STX frame.
inline std::string stx(const std::string& id, const std::string& body) {
  return "\x02" + id + "\x1c" + body + "\x03";
}

// An HTTP request with a body.
inline std::string http(const std::string& method, const std::string& target,
                        const std::string& body = "", const std::string& headers = "") {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n" + headers;
  if (!body.empty() || method == "POST")
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

}  // namespace h::testing
