#pragma once
// The dispatcher's test harness: settings from a scratch halvani.ini, transactions made from
// "key=value;..." requests over a real loopback connection (so that the peer has an address) or
// in process, a stand-in deny list that counts the events per type, and stand-in machines and
// reports of the modules built apart.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/hmac.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "core/client/connection.h"
#include "core/client/peer.h"
#include "core/config/settings.h"
#include "core/dispatch/dispatch.h"
#include "core/encode/comm_state.h"
#include "core/listener/listener.h"
#include "core/startup/startup.h"
#include "core/txn/txn.h"
#include "core/validate/validate.h"
#include "kbase/io.h"
#include "settings_testing.h"

namespace h::testing {

// A connection accepted from a loopback client, never put on a loop: it has a peer address at
// once, which is all the dispatcher reads of it.
class LoopbackConn {
 public:
  LoopbackConn() {
    char err[256] = "";
    listener_ = K_io_tcp_listen("127.0.0.1", 0, K_IO_NET_IPV4, err, sizeof err);
    if (!listener_) return;
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(K_io_local_port(listener_)));
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return;
    K_io_accept(listener_, &accepted_);
    if (accepted_) record_ = h::comm::Connection::create(accepted_, 0, true);
  }
  ~LoopbackConn() {
    record_.reset();
    K_io_destroy(accepted_);
    K_io_destroy(listener_);
    if (fd_ >= 0) close(fd_);
  }
  LoopbackConn(const LoopbackConn&) = delete;
  LoopbackConn& operator=(const LoopbackConn&) = delete;

  K_io_t* io() const { return accepted_; }
  // Its record, as the listener makes it at accept.
  const std::shared_ptr<h::comm::Connection>& record() const { return record_; }

 private:
  std::shared_ptr<h::comm::Connection> record_;
  K_io_t* listener_ = nullptr;
  K_io_t* accepted_ = nullptr;
  int fd_ = -1;
};

// Counts the deny-list events by type.
class PeerEvents final : public h::peer::Peer {
 public:
  PeerEvents() { h::peer::TEST_set(this); }
  ~PeerEvents() override { h::peer::TEST_set(nullptr); }
  bool record_event(h::comm::Connection&, int type, h_action_t, bool) override {
    std::lock_guard<std::mutex> lk(mu_);
    ++counts_[type];
    return false;
  }
  int count(int type) {
    std::lock_guard<std::mutex> lk(mu_);
    return counts_[type];
  }
  int total() {
    std::lock_guard<std::mutex> lk(mu_);
    int n = 0;
    for (auto& [type, c] : counts_) n += c;
    return n;
  }

 private:
  std::mutex mu_;
  std::map<int, int> counts_;
};

inline K_hash_dict_t* request_of(const std::string& text) {
  K_hash_dict_t* d = K_hash_dict_create_request();
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(';', pos);
    if (end == std::string::npos) end = text.size();
    const std::string pair = text.substr(pos, end - pos);
    const size_t eq = pair.find('=');
    if (eq != std::string::npos)
      K_hash_dict_insert(d, pair.substr(0, eq).c_str(), pair.substr(eq + 1).c_str());
    pos = end + 1;
  }
  return d;
}

// HMAC-SHA256 in lower-case hex, computed here with OpenSSL on its own.
inline std::string hmac_hex(const std::string& key, const std::string& msg) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), out, &len);
  std::string hex;
  char b[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(b, sizeof b, "%02x", out[i]);
    hex += b;
  }
  return hex;
}

// The answer of a transaction: its result and the pairs of its reply so far.
struct Answer {
  int result = -1;
  std::string verbiage;
  std::string code;
  bool machine = false;
};

// Settings, a stand-in deny list, and transactions that the fixture tears down.
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h::startup::TEST_reset();
    setup_version();
    h_is_localonly = 1;
    set_ini("");
  }
  void TearDown() override {
    for (h_txn_t* t : txns_) {
      comm_state_t* comm = t->in_process ? nullptr : t->comm;
      t->comm = nullptr;
      h_txn_destroy(t);
      comm_state_destroy(comm);
    }
    txns_.clear();
    for (int i = 0; i < H_DISPATCH_SM_COUNT; ++i)
      h_dispatch_set_machine(static_cast<h_dispatch_machine_t>(i), nullptr);
    for (int i = 0; i < H_VERIFY_STEP_COUNT; ++i)
      h_dispatch_set_step(static_cast<h_verify_step_t>(i), nullptr);
    for (int i = 0; i < H_DISPATCH_REPORT_COUNT; ++i)
      h_dispatch_set_report(static_cast<h_dispatch_report_t>(i), nullptr);
    h_dispatch_set_hooks(nullptr);
    h_is_localonly = 1;
    h::startup::TEST_reset();
  }

  // Loads `body` as halvani.ini.
  void set_ini(const std::string& body) {
    write_file(dir_.file("halvani.ini"), body);
    ASSERT_TRUE(h_settings_init(dir_.file("halvani.ini").c_str()));
  }

  // A transaction of `request` arriving over the loopback connection (or in process).
  h_txn_t* make_txn(const std::string& request, bool in_process = false) {
    K_hash_dict_t* req = request_of(request);
    comm_state_t* comm = nullptr;
    if (!in_process) {
      comm = comm_state_create();
      comm->kind = COMM_TYPE_STD;
      comm->conn = conn_.record();
    }
    h_txn_t* txn = h_txn_create(nullptr, req, comm);
    K_hash_dict_destroy(req);
    if (txn->flags == H_FLAGS_NONE) txn->flags = 0;
    txn->in_process = in_process ? 1 : 0;
    txns_.push_back(txn);
    return txn;
  }

  static Answer answer_of(h_txn_t* txn, K_state_machine_t* m) {
    Answer a;
    a.result = txn->result;
    const char* v = K_hash_dict_get(txn->response.get(), "verbiage");
    a.verbiage = v ? v : "";
    const char* c = K_hash_dict_get(txn->response.get(), "code");
    a.code = c ? c : "";
    a.machine = m != nullptr;
    K_state_machine_destroy(m);
    return a;
  }

  // comm_process_action on a new transaction of `request`.
  Answer process(const std::string& request, bool in_process = false) {
    h_txn_t* txn = make_txn(request, in_process);
    std::lock_guard<std::mutex> lk(txn->lock);
    return answer_of(txn, comm_process_action(txn));
  }

  TempDir dir_;
  LoopbackConn conn_;
  PeerEvents events_;
  std::vector<h_txn_t*> txns_;
};

// A machine of one state that ends done: what a module built apart would hand over.
inline K_state_machine_t* done_machine(const char* descr) {
  K_state_machine_t* m = K_state_machine_create(0, descr, 0);
  K_state_machine_insert_state(
      m, 1, 0, descr, [](void*, uint64_t*) { return K_STATE_MACHINE_DONE; }, nullptr, 0);
  return m;
}

}  // namespace h::testing
