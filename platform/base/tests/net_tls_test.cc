// The TLS layer and its contexts: handshakes and verification over in-memory pairs on a virtual
// clock, bulk transfer over TCP loopback, and an outside client (the openssl command) against
// our server. Test certificates come from the openssl command too.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "kbase/event.h"
#include "kbase/io.h"
#include "kbase/tls.h"
#include "net_testing.h"

// Checks the TLS layer and its contexts, from certificates up to whole connections. have_certs()
// makes the certificates once in a temporary directory, server_ctx and client_ctx load them into
// contexts, and a context is added as a layer above an io's transport before that io joins a loop.
// MemoryTls joins two ends in memory, where handshake() runs on a virtual clock and drop() clears
// both ends for another round of the same test. TcpTls puts the layer on a listener, from which
// accepted connections get theirs. When `g_dir` is empty, tests that need certificates skip with
// `g_why` as the reason.
extern char** environ;

namespace {

using nettest::Peer;

// ---- Test certificates ---------------------------------------------------------------------

std::string g_dir;  // the test's certificates; empty when they could not be made
std::string g_why;  // why not

bool sh(const std::string& cmd) {
  // The command runs in the certificate directory, so names in it can be relative. The parentheses
  // let the redirection cover the whole of a compound command, and log.txt gathers the output that
  // have_certs() quotes on failure.
  std::string full = "cd '" + g_dir + "' && (" + cmd + ") >>log.txt 2>&1";
  return std::system(full.c_str()) == 0;
}

std::string path(const std::string& name) { return g_dir + "/" + name; }

std::string slurp(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A CA, and leaf certificates signed by it with the given subject alternative names.
bool make_ca(const std::string& name) {
  // `-x509` yields a self-signed certificate instead of a request, and `-nodes` leaves the key
  // without a passphrase, so the command does not stop to ask for one. CA:TRUE and keyCertSign are
  // what allow it to sign the leaves.
  return sh(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
      "-keyout " +
      name + ".key -out " + name + ".pem -days 2 -subj '/CN=" + name +
      "' "
      "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign");
}

bool make_leaf(const std::string& name, const std::string& ca, const std::string& san) {
  // The names go through an extension file because `openssl x509 -req` does not by default copy
  // them from the request. The unnamed stream closes at the end of this statement, so the file is
  // complete before the command reads it.
  std::ofstream(path(name + ".ext")) << "subjectAltName=" << san << "\n"
                                     << "basicConstraints=CA:FALSE\n"
                                     << "extendedKeyUsage=serverAuth,clientAuth\n";
  // Two steps: a key with a signing request, then the CA's signature over it. The serial comes
  // from the length of the name, so "wild" gets 0x1004; the decimal digits of 1004 are read as
  // hex.
  return sh("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
            "-keyout " +
            name + ".key -out " + name + ".csr -subj '/CN=" + name + "'") &&
         sh("openssl x509 -req -in " + name + ".csr -CA " + ca + ".pem -CAkey " + ca +
            ".key -set_serial 0x" + std::to_string(1000 + name.size()) + " -days 2 -out " + name +
            ".pem -extfile " + name + ".ext");
}

// Made on first use, so that the other tests of this program do not pay for them.
bool have_certs() {
  static std::once_flag once;
  // A failure counts as done as well: the lambda returns normally, call_once does not run it
  // again, and later tests skip with the same reason.
  std::call_once(once, [] {
    char tmpl[] = "/tmp/net_tls_XXXXXX";
    if (!mkdtemp(tmpl)) {
      g_why = "no temporary directory";
      return;
    }
    g_dir = tmpl;
    // The chain stops at the first failure, and the CAs come first because the leaves need their
    // keys. "stranger" and "outsider" hang on `other_ca`, which gives a server and a client
    // certificate that `ca` does not vouch for.
    bool ok = make_ca("ca") && make_ca("other_ca") &&
              make_leaf("server", "ca", "DNS:localhost,IP:127.0.0.1") &&
              make_leaf("wild", "ca", "DNS:*.example.test") &&
              make_leaf("partial", "ca", "DNS:f*.example.test") &&
              make_leaf("alt", "ca", "DNS:alt.example.test") &&
              make_leaf("stranger", "other_ca", "DNS:localhost") &&
              make_leaf("client", "ca", "DNS:client.example.test") &&
              make_leaf("outsider", "other_ca", "DNS:client.example.test");
    if (!ok) {
      // The log is read before the directory that holds it is removed; clearing `g_dir` afterwards
      // is what marks the failure.
      g_why = "the openssl command could not make test certificates: " + slurp(path("log.txt"));
      std::filesystem::remove_all(g_dir);
      g_dir.clear();
      return;
    }
    // The copy bears a plain name, not the subject hash that OpenSSL's own directory lookup goes
    // by, so the test of K_tls_ctx_set_ca_dir covers a directory that was not prepared with hashed
    // names.
    std::filesystem::create_directory(path("cadir"));
    std::filesystem::copy_file(path("ca.pem"), path("cadir/one.pem"));
  });
  return !g_dir.empty();
}

class TlsEnv : public testing::Environment {
 public:
  void TearDown() override {
    if (!g_dir.empty()) std::filesystem::remove_all(g_dir);
  }
};

// A static initializer registers the environment, which gtest requires before the tests run; gtest
// then owns the object and deletes it, so nothing here may.
const auto* const kEnv = testing::AddGlobalTestEnvironment(new TlsEnv);

// A macro, because GTEST_SKIP returns from the function it stands in; inside a helper it would
// leave the helper and let the test carry on.
#define NEED_CERTS() \
  if (!have_certs()) GTEST_SKIP() << g_why

// Loads a leaf and its key by the names make_leaf gave them. The caller owns the context; a
// connection may outlive it, since the layers keep their own hold.
K_tls_ctx_t* server_ctx(const std::string& leaf) {
  char err[512] = "";
  K_tls_ctx_t* c = K_tls_ctx_server_create(path(leaf + ".pem").c_str(), path(leaf + ".key").c_str(),
                                           err, sizeof err);
  EXPECT_NE(c, nullptr) << err;
  return c;
}

K_tls_ctx_t* client_ctx(const std::string& ca, int level) {
  char err[512] = "";
  K_tls_ctx_t* c = K_tls_ctx_client_create(false, err, sizeof err);
  EXPECT_NE(c, nullptr) << err;
  if (!c) return nullptr;
  if (!ca.empty()) {
    EXPECT_EQ(K_tls_ctx_set_ca_file(c, path(ca + ".pem").c_str(), err, sizeof err), K_TLS_OK)
        << err;
  }
  EXPECT_EQ(K_tls_ctx_set_verify(c, level), K_TLS_OK);
  return c;
}

// ---- Handshakes over an in-memory pair -------------------------------------------------------

class MemoryTls : public testing::Test {
 protected:
  void SetUp() override {
    // Time stands still here unless a test advances it, so deadlines and quiet spells can be hit
    // to the millisecond without waiting.
    el_ = K_event_loop_create_virtual(1);
    ASSERT_NE(el_, nullptr);
  }
  void TearDown() override {
    drop();
    K_event_loop_destroy(el_);
  }
  // Serves TearDown and also tests that shake hands several times. Fresh Peers drop the old
  // events, bytes, hooks and `manual_read`, without which connected() could report the previous
  // round; they are replaced after the loop has drained, as their addresses were callback
  // arguments.
  void drop() {
    K_io_destroy(client_.io);
    K_io_destroy(server_.io);
    K_event_loop_run_until_idle(el_);
    client_ = Peer();
    server_ = Peer();
  }
  // Connects a TLS client over `cctx` (checking `host`) to a TLS server over `sctx`.
  void handshake(K_tls_ctx_t* cctx, const char* host, K_tls_ctx_t* sctx) {
    K_io_t* a = nullptr;
    K_io_t* b = nullptr;
    char err[256];
    ASSERT_EQ(K_io_memory_pair(nullptr, &a, &b, err, sizeof err), K_IO_OK);
    // The layers go on before either end joins the loop, so the first event the Peers see comes
    // from TLS and not from the bare transport.
    ASSERT_EQ(K_io_tls_client_add(a, cctx, host, err, sizeof err), K_TLS_OK) << err;
    ASSERT_EQ(K_io_tls_server_add(b, sctx, err, sizeof err), K_TLS_OK) << err;
    nettest::add(a, el_, &client_);
    nettest::add(b, el_, &server_);
    K_event_loop_run_until_idle(el_);
  }

  K_event_loop_t* el_ = nullptr;
  Peer client_, server_;
};

// `host` is used for the check alone, as the memory pair is not dialled by address; `ok` speaks of
// the client, which is the side that verifies here.
struct VerifyCase {
  const char* what;
  const char* server_cert;
  const char* trusted_ca;
  int level;
  const char* host;
  bool ok;
};
// The levels build up: NONE accepts an untrusted chain, VALIDATE checks the chain, FUZZY adds the
// host with loose wildcards, and FULL matches strictly. With `*.example.test`, "a.b.example.test"
// passes under FUZZY, where the star spans "a.b", and fails under FULL, where it stands for one
// label. `f*.example.test` separates the two in the same way.
const VerifyCase kVerify[] = {
    {"none accepts a stranger", "stranger", "ca", K_TLS_VERIFY_NONE, "localhost", true},
    {"validate refuses a stranger", "stranger", "ca", K_TLS_VERIFY_VALIDATE, "localhost", false},
    {"validate ignores the host", "server", "ca", K_TLS_VERIFY_VALIDATE, "elsewhere.test", true},
    {"fuzzy checks the host", "server", "ca", K_TLS_VERIFY_FUZZY, "elsewhere.test", false},
    {"full accepts the right host", "server", "ca", K_TLS_VERIFY_FULL, "localhost", true},
    {"full accepts the right IP", "server", "ca", K_TLS_VERIFY_FULL, "127.0.0.1", true},
    {"full refuses a wrong host", "server", "ca", K_TLS_VERIFY_FULL, "elsewhere.test", false},
    {"full refuses a wrong IP", "server", "ca", K_TLS_VERIFY_FULL, "127.0.0.2", false},
    {"full refuses a wrong CA", "stranger", "ca", K_TLS_VERIFY_FULL, "localhost", false},
    {"full takes a one-label wildcard", "wild", "ca", K_TLS_VERIFY_FULL, "a.example.test", true},
    {"full keeps a wildcard to one label", "wild", "ca", K_TLS_VERIFY_FULL, "a.b.example.test",
     false},
    {"fuzzy lets a wildcard span labels", "wild", "ca", K_TLS_VERIFY_FUZZY, "a.b.example.test",
     true},
    {"full refuses a partial wildcard", "partial", "ca", K_TLS_VERIFY_FULL, "foo.example.test",
     false},
    {"fuzzy takes a partial wildcard", "partial", "ca", K_TLS_VERIFY_FUZZY, "foo.example.test",
     true},
};

TEST_F(MemoryTls, VerificationLevelsAcceptAndRefuseAsTheyShould) {
  NEED_CERTS();
  for (const VerifyCase& c : kVerify) {
    SCOPED_TRACE(c.what);
    K_tls_ctx_t* sctx = server_ctx(c.server_cert);
    K_tls_ctx_t* cctx = client_ctx(c.trusted_ca, c.level);
    handshake(cctx, c.host, sctx);
    EXPECT_EQ(client_.connected(), c.ok) << client_.end_text;
    if (c.ok) {
      EXPECT_TRUE(server_.connected());
      EXPECT_EQ(K_io_layer_state(client_.io, 1), K_IO_STATE_CONNECTED);
    } else {
      EXPECT_EQ(client_.events, std::vector<int>{K_EVENT_ERROR});
      EXPECT_EQ(K_io_layer_state(client_.io, 1), K_IO_STATE_ERROR);
      EXPECT_NE(client_.end_text.find("verif"), std::string::npos) << client_.end_text;
      // The server needs the client's last handshake message to finish, and a client that refuses
      // the certificate does not send it.
      EXPECT_FALSE(server_.connected());
    }
    drop();
    K_tls_ctx_destroy(sctx);
    K_tls_ctx_destroy(cctx);
  }
}

TEST_F(MemoryTls, HostChecksNeedAHostNameButNoneAndValidateDoNot) {
  NEED_CERTS();
  K_tls_ctx_t* sctx = server_ctx("server");
  K_tls_ctx_t* cctx = client_ctx("ca", K_TLS_VERIFY_FULL);
  // With no name to compare, a level that checks the host must fail instead of leaving the check
  // out.
  handshake(cctx, nullptr, sctx);
  EXPECT_EQ(client_.events, std::vector<int>{K_EVENT_ERROR});
  EXPECT_NE(client_.end_text.find("host name"), std::string::npos) << client_.end_text;
  drop();
  // The same context serves on: a changed level applies to connections made after it, and VALIDATE
  // has no use for a name.
  K_tls_ctx_set_verify(cctx, K_TLS_VERIFY_VALIDATE);
  handshake(cctx, nullptr, sctx);
  EXPECT_TRUE(client_.connected()) << client_.end_text;
  K_tls_ctx_destroy(sctx);
  K_tls_ctx_destroy(cctx);
}

TEST_F(MemoryTls, ConnectedComesAfterTheHandshakeAndDataFlowsBothWays) {
  NEED_CERTS();
  K_tls_ctx_t* sctx = server_ctx("server");
  K_tls_ctx_t* cctx = client_ctx("ca", K_TLS_VERIFY_FULL);
  K_io_t* a = nullptr;
  K_io_t* b = nullptr;
  char err[256];
  ASSERT_EQ(K_io_memory_pair(nullptr, &a, &b, err, sizeof err), K_IO_OK);
  ASSERT_EQ(K_io_tls_client_add(a, cctx, "localhost", err, sizeof err), K_TLS_OK);
  ASSERT_EQ(K_io_tls_server_add(b, sctx, err, sizeof err), K_TLS_OK);
  // The contexts may go as soon as the layers hold them.
  K_tls_ctx_destroy(sctx);
  K_tls_ctx_destroy(cctx);
  // Written before the handshake: sent once it is done.
  ASSERT_EQ(K_io_write(a, "early", 5), K_IO_OK);
  nettest::add(a, el_, &client_);
  nettest::add(b, el_, &server_);
  K_event_loop_run_until_idle(el_);
  ASSERT_TRUE(client_.connected()) << client_.end_text;
  EXPECT_EQ(client_.events.front(), K_EVENT_CONNECTED);
  // Though "early" was handed over before the handshake, the server must hear of the connection
  // first and of the data after it.
  EXPECT_EQ(server_.events.front(), K_EVENT_CONNECTED);
  EXPECT_EQ(server_.got, "early");
  ASSERT_EQ(K_io_write(b, "reply", 5), K_IO_OK);
  K_event_loop_run_until_idle(el_);
  EXPECT_EQ(client_.got, "reply");
  EXPECT_STRNE(K_io_tls_protocol(a), "");
  EXPECT_STRNE(K_io_tls_cipher(b), "");
  EXPECT_GE(K_io_tls_handshake_ms(a), 0);
  EXPECT_STREQ(K_io_layer_name(a, 1), "TLS");

  ASSERT_EQ(K_io_disconnect(a), K_IO_OK);
  K_event_loop_run_until_idle(el_);
  EXPECT_EQ(client_.count(K_EVENT_DISCONNECTED), 1);
  EXPECT_EQ(server_.count(K_EVENT_DISCONNECTED), 1);
}

TEST_F(MemoryTls, PlaintextLeftInsideTheLayerAfterAShortReadComesWithTheNextRead) {
  NEED_CERTS();
  K_tls_ctx_t* sctx = server_ctx("server");
  K_tls_ctx_t* cctx = client_ctx("ca", K_TLS_VERIFY_FULL);
  handshake(cctx, "localhost", sctx);
  ASSERT_TRUE(client_.connected()) << client_.end_text;
  // Several records, of which the client takes a little and leaves the rest (part of a record
  // decrypted, whole records not yet) to wait between events.
  std::string taken;
  client_.manual_read = true;
  // peer_cb calls this after its own reading step, which `manual_read` turns off, so these 100
  // bytes are the first taken. A non-empty `taken` keeps later read events from taking more.
  client_.on_event = [&](Peer& p, int event) {
    if (event != K_EVENT_READ || !taken.empty()) return;
    char buf[100];
    size_t n = sizeof buf;
    ASSERT_EQ(K_io_read_bytes(p.io, buf, &n), K_IO_OK);
    taken.assign(buf, n);
  };
  // A TLS record holds at most 16384 bytes of plaintext, so 40000 bytes take at least three: 16384
  // + 16384 + 7232. The short read leaves 39900 bytes behind, some of them decrypted already and
  // no longer visible to the transport below.
  const std::string data = nettest::pattern(40000, 7);
  ASSERT_EQ(K_io_write(server_.io, data.data(), data.size()), K_IO_OK);
  K_event_loop_run_until_idle(el_);
  ASSERT_EQ(taken, data.substr(0, 100));
  const int reads = client_.count(K_EVENT_READ);
  client_.manual_read = false;
  client_.on_event = nullptr;
  // One more byte brings a new read event, on which read_all() must return the 39900 bytes left
  // over and then this one, in that order.
  ASSERT_EQ(K_io_write(server_.io, "!", 1), K_IO_OK);
  K_event_loop_run_until_idle(el_);
  EXPECT_GT(client_.count(K_EVENT_READ), reads);
  EXPECT_TRUE(taken + client_.got == data + "!") << "plaintext lost or reordered";
  K_tls_ctx_destroy(sctx);
  K_tls_ctx_destroy(cctx);
}

// A quiet connection gives its record buffers back: never while they hold plaintext not yet
// read, and it takes new ones when traffic comes again.
TEST_F(MemoryTls, AQuietConnectionKeepsUnreadPlaintextAndCarriesOnAfterwards) {
  NEED_CERTS();
  K_tls_ctx_t* sctx = server_ctx("server");
  K_tls_ctx_t* cctx = client_ctx("ca", K_TLS_VERIFY_FULL);
  handshake(cctx, "localhost", sctx);
  ASSERT_TRUE(client_.connected()) << client_.end_text;
  std::string taken;
  client_.manual_read = true;
  client_.on_event = [&](Peer& p, int event) {
    if (event != K_EVENT_READ || !taken.empty()) return;
    char buf[100];
    size_t n = sizeof buf;
    ASSERT_EQ(K_io_read_bytes(p.io, buf, &n), K_IO_OK);
    taken.assign(buf, n);
  };
  const std::string data = nettest::pattern(40000, 11);
  ASSERT_EQ(K_io_write(server_.io, data.data(), data.size()), K_IO_OK);
  K_event_loop_run_until_idle(el_);
  ASSERT_EQ(taken, data.substr(0, 100));
  // Ten virtual seconds of silence with unread plaintext inside; the bytes must still be there
  // when "!" arrives.
  K_event_loop_advance_ms(el_, 10000);
  client_.manual_read = false;
  client_.on_event = nullptr;
  ASSERT_EQ(K_io_write(server_.io, "!", 1), K_IO_OK);
  K_event_loop_run_until_idle(el_);
  EXPECT_TRUE(taken + client_.got == data + "!") << "plaintext lost or reordered";

  // Two rounds, so that going quiet and picking up again is tried more than once, each time with
  // traffic in both directions.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    K_event_loop_advance_ms(el_, 10000);
    client_.got.clear();
    server_.got.clear();
    ASSERT_EQ(K_io_write(server_.io, data.data(), data.size()), K_IO_OK);
    ASSERT_EQ(K_io_write(client_.io, "back", 4), K_IO_OK);
    K_event_loop_run_until_idle(el_);
    EXPECT_TRUE(client_.got == data) << "reply lost after a quiet spell";
    EXPECT_EQ(server_.got, "back");
  }
  EXPECT_FALSE(client_.ended());
  EXPECT_FALSE(server_.ended());
  K_tls_ctx_destroy(sctx);
  K_tls_ctx_destroy(cctx);
}

TEST_F(MemoryTls, ASecondConnectionResumesTheSession) {
  NEED_CERTS();
  K_tls_ctx_t* sctx = server_ctx("server");
  K_tls_ctx_t* cctx = client_ctx("ca", K_TLS_VERIFY_FULL);
  handshake(cctx, "localhost", sctx);
  ASSERT_TRUE(client_.connected()) << client_.end_text;
  EXPECT_FALSE(K_io_tls_session_reused(client_.io));
  // Reading lets the client take the session ticket that follows the handshake.
  ASSERT_EQ(K_io_write(server_.io, "x", 1), K_IO_OK);
  K_event_loop_run_until_idle(el_);
  ASSERT_EQ(client_.got, "x");
  // Only a session that ended with a close notify may be resumed.
  ASSERT_EQ(K_io_disconnect(client_.io), K_IO_OK);
  K_event_loop_run_until_idle(el_);
  drop();
  // drop() has replaced both ends, so the session does not come from them; the same two contexts
  // have to be used again for it to be found.
  handshake(cctx, "localhost", sctx);
  ASSERT_TRUE(client_.connected()) << client_.end_text;
  EXPECT_TRUE(K_io_tls_session_reused(client_.io));
  EXPECT_TRUE(K_io_tls_session_reused(server_.io));
  K_tls_ctx_destroy(sctx);
  K_tls_ctx_destroy(cctx);
}

TEST_F(MemoryTls, AnAlternativeServesTheNameTheClientAsksFor) {
  NEED_CERTS();
  K_tls_ctx_t* sctx = server_ctx("server");
  K_tls_ctx_t* alt = server_ctx("alt");
  char err[256];
  ASSERT_EQ(K_tls_ctx_add_alternative(sctx, alt, err, sizeof err), K_TLS_OK) << err;
  K_tls_ctx_destroy(alt);
  K_tls_ctx_t* cctx = client_ctx("ca", K_TLS_VERIFY_FULL);
  // The "alt" certificate lacks localhost and "server" lacks alt.example.test, so under FULL both
  // rounds pass only if the server picks its certificate by the name the client sends.
  for (const char* host : {"alt.example.test", "localhost"}) {
    SCOPED_TRACE(host);
    handshake(cctx, host, sctx);
    EXPECT_TRUE(client_.connected()) << client_.end_text;
    drop();
  }
  EXPECT_EQ(K_tls_ctx_add_alternative(sctx, cctx, err, sizeof err), K_TLS_ERR_INVALID);
  K_tls_ctx_destroy(sctx);
  K_tls_ctx_destroy(cctx);
}

TEST_F(MemoryTls, AServerWithACaDirectoryRequiresATrustedClientCertificate) {
  NEED_CERTS();
  K_tls_ctx_t* sctx = server_ctx("server");
  char err[256];
  ASSERT_EQ(K_tls_ctx_set_ca_dir(sctx, path("cadir").c_str(), err, sizeof err), K_TLS_OK) << err;
  struct {
    const char* cert;  // the client's, or null
    bool ok;
  } cases[] = {{nullptr, false}, {"outsider", false}, {"client", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cert ? c.cert : "no certificate");
    K_tls_ctx_t* cctx = client_ctx("ca", K_TLS_VERIFY_FULL);
    if (c.cert) {
      ASSERT_EQ(K_tls_ctx_use_cert(cctx, path(std::string(c.cert) + ".pem").c_str(),
                                   path(std::string(c.cert) + ".key").c_str(), err, sizeof err),
                K_TLS_OK)
          << err;
    }
    handshake(cctx, "localhost", sctx);
    // The server's view decides: in TLS 1.3 a client can finish its side and report CONNECTED
    // before the server has looked at the client certificate and turned it down.
    EXPECT_EQ(server_.connected(), c.ok) << server_.end_text;
    if (!c.ok) {
      EXPECT_EQ(server_.events, std::vector<int>{K_EVENT_ERROR});
      EXPECT_EQ(K_io_layer_state(server_.io, 1), K_IO_STATE_ERROR);
    }
    drop();
    K_tls_ctx_destroy(cctx);
  }
  EXPECT_NE(K_tls_ctx_set_ca_dir(sctx, path("nothing-here").c_str(), err, sizeof err), K_TLS_OK);
  std::filesystem::create_directory(path("keysonly"));
  std::filesystem::copy_file(path("server.key"), path("keysonly/server.key"),
                             std::filesystem::copy_options::overwrite_existing);
  // Told apart from a missing directory: this one exists and can be read, yet holds a key and no
  // certificate, and the call has to fail rather than set an empty trust list.
  EXPECT_EQ(K_tls_ctx_set_ca_dir(sctx, path("keysonly").c_str(), err, sizeof err), K_TLS_ERR)
      << "a directory without certificates";
  K_tls_ctx_destroy(sctx);
}

TEST_F(MemoryTls, ProtocolSetsMustMeetAndTheCipherIsTheOneAllowed) {
  NEED_CERTS();
  char err[256];
  // The sets meet nowhere in the first row, at TLS 1.2 in the second, and at TLS 1.3 in the third,
  // where the client's single version decides.
  struct {
    int server_set;
    int client_set;
    const char* protocol;  // null: no handshake
  } cases[] = {{K_TLS_TLSV1_3, K_TLS_TLSV1_2, nullptr},
               {K_TLS_TLSV1_2 | K_TLS_TLSV1_3, K_TLS_TLSV1_2, "TLSv1.2"},
               {K_TLS_PROTOCOLS_ALL, K_TLS_TLSV1_3, "TLSv1.3"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol ? c.protocol : "none");
    K_tls_ctx_t* sctx = server_ctx("server");
    K_tls_ctx_t* cctx = client_ctx("ca", K_TLS_VERIFY_FULL);
    ASSERT_EQ(K_tls_ctx_set_protocols(sctx, c.server_set, err, sizeof err), K_TLS_OK) << err;
    ASSERT_EQ(K_tls_ctx_set_protocols(cctx, c.client_set, err, sizeof err), K_TLS_OK) << err;
    handshake(cctx, "localhost", sctx);
    EXPECT_EQ(client_.connected(), c.protocol != nullptr) << client_.end_text;
    if (c.protocol) {
      EXPECT_STREQ(K_io_tls_protocol(client_.io), c.protocol);
    }
    drop();
    K_tls_ctx_destroy(sctx);
    K_tls_ctx_destroy(cctx);
  }
  K_tls_ctx_t* sctx = server_ctx("server");
  K_tls_ctx_t* cctx = client_ctx("ca", K_TLS_VERIFY_FULL);
  // Cipher lists of the `ECDHE-...` kind apply up to TLS 1.2; TLS 1.3 would pick from its own
  // suites and leave the name without effect. The ECDSA kind fits the elliptic-curve keys of the
  // certificates.
  ASSERT_EQ(K_tls_ctx_set_protocols(cctx, K_TLS_TLSV1_2, err, sizeof err), K_TLS_OK);
  ASSERT_EQ(K_tls_ctx_set_ciphers(cctx, "ECDHE-ECDSA-AES128-GCM-SHA256", err, sizeof err), K_TLS_OK)
      << err;
  handshake(cctx, "localhost", sctx);
  EXPECT_STREQ(K_io_tls_cipher(server_.io), "ECDHE-ECDSA-AES128-GCM-SHA256");
  EXPECT_EQ(K_tls_ctx_set_ciphers(cctx, "NO-SUCH-CIPHER", err, sizeof err), K_TLS_ERR);
  EXPECT_EQ(K_tls_ctx_set_ciphers(cctx, "TLS_AES_128_GCM_SHA256", err, sizeof err), K_TLS_OK);
  EXPECT_EQ(K_tls_ctx_set_ciphers(cctx, " ", err, sizeof err), K_TLS_ERR_INVALID);
  EXPECT_EQ(K_tls_ctx_set_protocols(cctx, 0, err, sizeof err), K_TLS_ERR_INVALID);
  // The four versions are the bits 1, 2, 4 and 8, which add up to 15, so 16 is the first value
  // above the full set.
  EXPECT_EQ(K_tls_ctx_set_protocols(cctx, 16, err, sizeof err), K_TLS_ERR_INVALID);
  K_tls_ctx_destroy(sctx);
  K_tls_ctx_destroy(cctx);
}

TEST_F(MemoryTls, AServerOffersTls12SuitesWithEcdheAndAeadOnlyUntilToldOtherwise) {
  NEED_CERTS();
  // Each suite is tried twice: against the server's default list, where the two CBC suites must
  // fail, and then with the server given that very suite, where all five must pass. The second
  // round shows that a refusal came from the default list and not from the key or the library.
  struct {
    const char* client_suite;
    bool ok;
  } cases[] = {{"ECDHE-ECDSA-AES128-GCM-SHA256", true},
               {"ECDHE-ECDSA-AES256-GCM-SHA384", true},
               {"ECDHE-ECDSA-CHACHA20-POLY1305", true},
               {"ECDHE-ECDSA-AES128-SHA", false},  // CBC with SHA-1
               {"ECDHE-ECDSA-AES256-SHA384", false}};
  char err[256];
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client_suite);
    K_tls_ctx_t* sctx = server_ctx("server");
    K_tls_ctx_t* cctx = client_ctx("ca", K_TLS_VERIFY_FULL);
    ASSERT_EQ(K_tls_ctx_set_protocols(cctx, K_TLS_TLSV1_2, err, sizeof err), K_TLS_OK);
    ASSERT_EQ(K_tls_ctx_set_ciphers(cctx, c.client_suite, err, sizeof err), K_TLS_OK) << err;
    handshake(cctx, "localhost", sctx);
    EXPECT_EQ(client_.connected(), c.ok) << client_.end_text;
    if (c.ok) EXPECT_STREQ(K_io_tls_cipher(server_.io), c.client_suite);
    drop();
    // The list a server is given is the list it offers.
    ASSERT_EQ(K_tls_ctx_set_ciphers(sctx, c.client_suite, err, sizeof err), K_TLS_OK) << err;
    handshake(cctx, "localhost", sctx);
    EXPECT_TRUE(client_.connected()) << client_.end_text;
    drop();
    K_tls_ctx_destroy(sctx);
    K_tls_ctx_destroy(cctx);
  }
}

TEST_F(MemoryTls, AHandshakeNotCompletedByItsDeadlineFailsThen) {
  NEED_CERTS();
  K_tls_ctx_t* sctx = server_ctx("server");
  K_io_t* a = nullptr;
  K_io_t* b = nullptr;
  char err[256];
  ASSERT_EQ(K_io_memory_pair(nullptr, &a, &b, err, sizeof err), K_IO_OK);
  EXPECT_EQ(K_io_tls_handshake_timeout(b, 5000), K_TLS_ERR_INVALID);  // no TLS layer yet
  ASSERT_EQ(K_io_tls_server_add(b, sctx, err, sizeof err), K_TLS_OK) << err;
  EXPECT_EQ(K_io_tls_handshake_timeout(b, -1), K_TLS_ERR_INVALID);
  ASSERT_EQ(K_io_tls_handshake_timeout(b, 5000), K_TLS_OK);
  // The peer connects and never says a word.
  nettest::add(a, el_, &client_);
  nettest::add(b, el_, &server_);
  K_event_loop_run_until_idle(el_);
  // Brackets the deadline: after 4999 ms nothing has been reported, and the 5000th brings the
  // error.
  ASSERT_TRUE(K_event_loop_advance_ms(el_, 4999));
  EXPECT_TRUE(server_.events.empty());
  ASSERT_TRUE(K_event_loop_advance_ms(el_, 1));
  EXPECT_EQ(server_.events, std::vector<int>{K_EVENT_ERROR});
  EXPECT_EQ(server_.end_text, "TLS handshake not completed within 5000 ms");
  EXPECT_EQ(K_io_layer_state(server_.io, 1), K_IO_STATE_ERROR);
  EXPECT_EQ(K_io_state(server_.io), K_IO_STATE_CONNECTED) << "the transport is still up";
  drop();

  // One that completes in time is never ended by the deadline.
  K_tls_ctx_t* cctx = client_ctx("ca", K_TLS_VERIFY_FULL);
  ASSERT_EQ(K_io_memory_pair(nullptr, &a, &b, err, sizeof err), K_IO_OK);
  ASSERT_EQ(K_io_tls_client_add(a, cctx, "localhost", err, sizeof err), K_TLS_OK);
  ASSERT_EQ(K_io_tls_server_add(b, sctx, err, sizeof err), K_TLS_OK);
  ASSERT_EQ(K_io_tls_handshake_timeout(b, 5000), K_TLS_OK);
  nettest::add(a, el_, &client_);
  nettest::add(b, el_, &server_);
  K_event_loop_run_until_idle(el_);
  // Twice the deadline, so a timer left running after the handshake would have fired; the list
  // still holds the single CONNECTED.
  ASSERT_TRUE(K_event_loop_advance_ms(el_, 10000));
  EXPECT_EQ(server_.events, std::vector<int>{K_EVENT_CONNECTED});
  K_tls_ctx_destroy(sctx);
  K_tls_ctx_destroy(cctx);
}

TEST(TlsCtx, BadCertificatesAndKeysAreRefusedWithAText) {
  NEED_CERTS();
  struct {
    const char* cert;
    const char* key;
  } cases[] = {{"missing.pem", "server.key"},
               {"server.pem", "missing.key"},
               {"server.pem", "client.key"},  // a key of another certificate
               {"log.txt", "server.key"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cert) + " " + c.key);
    char err[512] = "";
    EXPECT_EQ(K_tls_ctx_server_create(path(c.cert).c_str(), path(c.key).c_str(), err, sizeof err),
              nullptr);
    EXPECT_STRNE(err, "");
  }
  char err[512] = "";
  EXPECT_EQ(K_tls_ctx_server_create_pem("not pem", "not pem", err, sizeof err), nullptr);
  EXPECT_STRNE(err, "");
  std::string cert = slurp(path("server.pem")), key = slurp(path("server.key"));
  K_tls_ctx_t* c = K_tls_ctx_server_create_pem(cert.c_str(), key.c_str(), err, sizeof err);
  EXPECT_NE(c, nullptr) << err;
  EXPECT_TRUE(K_tls_ctx_is_server(c));
  K_tls_ctx_destroy(c);
}

// ---- Words ------------------------------------------------------------------------------------

TEST(TlsWords, ProtocolWordsMakeASetAndAnUnknownWordFails) {
  // The set is a sum of bits: "tlsv1.2 tlsv1.3" gives 4 + 8 = 12 and "TLSv1,tlsv1.1" gives 1 + 2 =
  // 3, so commas separate as well as spaces and case does not count. One unknown word voids the
  // rest: "tlsv1.2 tlsv1.4" yields 0 and not 4.
  struct {
    const char* words;
    int rc;
    int set;
  } cases[] = {{"tlsv1.2 tlsv1.3", K_TLS_OK, 12},
               {"TLSv1,tlsv1.1", K_TLS_OK, 3},
               {"tlsv1 tlsv1.1 tlsv1.2 tlsv1.3", K_TLS_OK, 15},
               {"  tlsv1.3  ", K_TLS_OK, 8},
               {"", K_TLS_OK, 0},
               {"tlsv1.2 tlsv1.4", K_TLS_ERR_UNKNOWN, 0},
               {"sslv3", K_TLS_ERR_UNKNOWN, 0},
               {"tlsv1.2x", K_TLS_ERR_UNKNOWN, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    int set = -1;
    char err[128] = "";
    EXPECT_EQ(K_tls_protocols_parse(c.words, &set, err, sizeof err), c.rc);
    EXPECT_EQ(set, c.set);
    if (c.rc != K_TLS_OK) {
      EXPECT_NE(std::string(err).find('\''), std::string::npos) << err;
    }
  }
}

TEST(TlsWords, AnUnknownVerificationWordMeansFullNeverOff) {
  struct {
    const char* word;
    int rc;
    int level;
  } cases[] = {
      {"none", K_TLS_OK, K_TLS_VERIFY_NONE},          {"validate", K_TLS_OK, K_TLS_VERIFY_VALIDATE},
      {"fuzzy", K_TLS_OK, K_TLS_VERIFY_FUZZY},        {"full", K_TLS_OK, K_TLS_VERIFY_FULL},
      {"FULL", K_TLS_OK, K_TLS_VERIFY_FULL},          {"None", K_TLS_OK, K_TLS_VERIFY_NONE},
      {"off", K_TLS_ERR_UNKNOWN, K_TLS_VERIFY_FULL},  {"", K_TLS_ERR_UNKNOWN, K_TLS_VERIFY_FULL},
      {nullptr, K_TLS_ERR_UNKNOWN, K_TLS_VERIFY_FULL}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word ? c.word : "(null)");
    int level = -1;
    // The level is written on failure too, so a caller that ignores the return code ends up with
    // the strictest check, not with -1 or none.
    EXPECT_EQ(K_tls_verify_parse(c.word, &level), c.rc);
    EXPECT_EQ(level, c.level);
  }
  EXPECT_EQ(K_tls_ctx_verify(nullptr), K_TLS_VERIFY_FULL);
}

// ---- Over TCP ---------------------------------------------------------------------------------

class TcpTls : public testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, but gtest still calls TearDown, which
    // finds `el_` null and returns.
    if (!have_certs()) GTEST_SKIP() << g_why;
    el_ = K_event_loop_create(1);
    ASSERT_NE(el_, nullptr);
    sctx_ = server_ctx("server");
    char err[256] = "";
    K_io_t* l = K_io_tcp_listen("127.0.0.1", 0, K_IO_NET_IPV4, err, sizeof err);
    ASSERT_NE(l, nullptr) << err;
    // The layer goes on the listener before it starts, and an accepted connection comes with a TLS
    // layer of its own, so Server::cb needs no knowledge of TLS.
    ASSERT_EQ(K_io_tls_server_add(l, sctx_, err, sizeof err), K_TLS_OK) << err;
    server_.start(l, el_);
  }
  void TearDown() override {
    if (!el_) return;
    K_io_destroy(client_.io);
    server_.destroy_all();
    K_event_loop_run_until_idle(el_);
    K_event_loop_destroy(el_);
    K_tls_ctx_destroy(sctx_);
  }

  K_event_loop_t* el_ = nullptr;
  K_tls_ctx_t* sctx_ = nullptr;
  nettest::Server server_;
  Peer client_;
};

TEST_F(TcpTls, HandshakeOnLoopbackThenOneMebibyteEachWay) {
  K_tls_ctx_t* cctx = client_ctx("ca", K_TLS_VERIFY_FULL);
  char err[256];
  K_io_t* c = K_io_tcp_client("127.0.0.1", server_.port(), K_IO_NET_IPV4, err, sizeof err);
  ASSERT_NE(c, nullptr) << err;
  ASSERT_EQ(K_io_tls_client_add(c, cctx, "localhost", err, sizeof err), K_TLS_OK) << err;
  K_tls_ctx_destroy(cctx);
  const std::string up = nettest::pattern(1u << 20, 11), down = nettest::pattern(1u << 20, 12);
  // The hooks nest because the accepted Peer does not exist yet: on_accept equips it before it
  // joins the loop, in time for its CONNECTED event. Both sides send their 1 MiB from that event,
  // so the two transfers overlap on one loop.
  server_.on_accept = [&](Peer& p) {
    p.on_event = [&](Peer& s, int event) {
      if (event == K_EVENT_CONNECTED) {
        EXPECT_EQ(K_io_write(s.io, down.data(), down.size()), K_IO_OK);
      }
    };
  };
  client_.on_event = [&](Peer& p, int event) {
    if (event == K_EVENT_CONNECTED) {
      EXPECT_EQ(K_io_write(p.io, up.data(), up.size()), K_IO_OK);
    }
  };
  nettest::add(c, el_, &client_);
  nettest::spin_until(el_, [&] {
    return client_.ended() || (client_.got.size() >= down.size() && !server_.peers.empty() &&
                               server_.peers[0].got.size() >= up.size());
  });
  ASSERT_FALSE(client_.ended()) << client_.end_text;
  EXPECT_TRUE(client_.got == down);
  EXPECT_TRUE(server_.peers[0].got == up);
  EXPECT_EQ(K_io_layer_find(server_.listener, "TLS"), 1);
  EXPECT_EQ(K_io_layer_find(server_.peers[0].io, "TLS"), 1);
  EXPECT_STREQ(K_io_tls_protocol(c), K_io_tls_protocol(server_.peers[0].io));
}

TEST_F(TcpTls, APlainClientFailsTheHandshakeWhileTheTransportIsStillUp) {
  int transport_state = -1, tls_state = -1;
  server_.on_accept = [&](Peer& p) {
    p.on_event = [&](Peer& s, int event) {
      if (event == K_EVENT_ERROR) {
        // Captured inside the error event, since afterwards the transport may have moved on and
        // the states would no longer show where the failure arose.
        transport_state = K_io_layer_state(s.io, 0);
        tls_state = K_io_layer_state(s.io, 1);
      }
    };
  };
  char err[256];
  K_io_t* c = K_io_tcp_client("127.0.0.1", server_.port(), K_IO_NET_IPV4, err, sizeof err);
  ASSERT_NE(c, nullptr) << err;
  nettest::add(c, el_, &client_);
  nettest::spin_until(el_, [&] { return client_.connected(); });
  const char kRequest[] = "GET / HTTP/1.0\r\n\r\n";
  ASSERT_EQ(K_io_write(c, kRequest, sizeof kRequest - 1), K_IO_OK);
  nettest::spin_until(el_, [&] { return !server_.peers.empty() && server_.peers[0].ended(); });
  Peer& s = server_.peers[0];
  EXPECT_EQ(s.events, std::vector<int>{K_EVENT_ERROR});
  // Relies on the order of the state constants: anything past CONNECTED would mean that the
  // transport was already going down.
  EXPECT_LE(transport_state, K_IO_STATE_CONNECTED);
  EXPECT_EQ(tls_state, K_IO_STATE_ERROR);
  EXPECT_NE(s.end_text.find("TLS"), std::string::npos) << s.end_text;
}

// A proxy in front of the client: the header goes out below TLS as soon as TCP is up.
bool send_proxy_header(K_io_t* io, int index, void*, int event) {
  if (event == K_EVENT_CONNECTED) {
    static const char kHeader[] = "PROXY TCP6 2001:db8::7 2001:db8::1 40000 443\r\n";
    size_t n = sizeof kHeader - 1;
    // `index - 1` is the layer beneath this one, so the header goes out unencrypted below TLS,
    // where the listener expects it ahead of the handshake.
    EXPECT_EQ(K_io_layer_write(io, index - 1, kHeader, &n), K_IO_OK);
  }
  return false;
}

TEST(ProxiedTls, TheListenerTakesTheHeaderThenTheHandshakeAndReportsTheRelayedPeer) {
  NEED_CERTS();
  K_event_loop_t* el = K_event_loop_create(1);
  K_tls_ctx_t* sctx = server_ctx("server");
  K_tls_ctx_t* cctx = client_ctx("ca", K_TLS_VERIFY_FULL);
  char err[256];
  K_io_t* l = K_io_tcp_listen("127.0.0.1", 0, K_IO_NET_IPV4, err, sizeof err);
  ASSERT_NE(l, nullptr) << err;
  // Layers stack in the order they are added. PROXY has to sit below TLS, as the header arrives
  // before the first handshake byte and is not encrypted.
  ASSERT_EQ(K_io_proxy_add(l, 0, 0, err, sizeof err), K_IO_OK);
  ASSERT_EQ(K_io_tls_server_add(l, sctx, err, sizeof err), K_TLS_OK);
  nettest::Server server;
  server.start(l, el);
  K_io_t* c = K_io_tcp_client("127.0.0.1", server.port(), K_IO_NET_IPV4, err, sizeof err);
  K_io_layer_cbs_t cbs{};
  cbs.processevent = send_proxy_header;
  ASSERT_EQ(K_io_layer_add(c, "HEADER", nullptr, &cbs), 1);
  ASSERT_EQ(K_io_tls_client_add(c, cctx, "localhost", err, sizeof err), K_TLS_OK);
  Peer client;
  nettest::add(c, el, &client);
  nettest::spin_until(el, [&] {
    return client.ended() ||
           (!server.peers.empty() && (server.peers[0].connected() || server.peers[0].ended()));
  });
  ASSERT_FALSE(server.peers.empty());
  Peer& s = server.peers[0];
  ASSERT_TRUE(s.connected()) << s.end_text << client.end_text;
  EXPECT_STREQ(K_io_layer_name(s.io, 1), "PROXY");
  EXPECT_STREQ(K_io_layer_name(s.io, 2), "TLS");
  char addr[64];
  // The header names 2001:db8::7 and port 40000, while the TCP connection itself came from
  // 127.0.0.1.
  K_io_proxy_peer_addr(s.io, addr, sizeof addr);
  EXPECT_STREQ(addr, "2001:db8::7");
  EXPECT_EQ(K_io_proxy_peer_port(s.io), 40000);
  EXPECT_EQ(K_io_proxy_peer_family(s.io), K_IO_NET_IPV6);
  EXPECT_STRNE(K_io_tls_protocol(s.io), "");
  K_io_destroy(c);
  server.destroy_all();
  K_event_loop_run_until_idle(el);
  K_event_loop_destroy(el);
  K_tls_ctx_destroy(sctx);
  K_tls_ctx_destroy(cctx);
}

// The openssl command as a TLS client: sends a line and prints what comes back.
class OpensslClient {
 public:
  bool start(int port, const std::string& ca) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, path("s_client.err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The child must not keep the parent's ends: holding `in[1]` itself, it would not see the end
    // of its own input.
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string connect = "127.0.0.1:" + std::to_string(port);
    // `-verify_return_error` makes a failed verification end the command instead of just being
    // printed, and `-quiet` keeps session details out of the output.
    std::vector<std::string> args = {"openssl",
                                     "s_client",
                                     "-connect",
                                     connect,
                                     "-CAfile",
                                     ca,
                                     "-verify_hostname",
                                     "localhost",
                                     "-servername",
                                     "localhost",
                                     "-verify_return_error",
                                     "-quiet"};
    std::vector<char*> argv;
    // argv points into `args`, so the strings must stay unchanged and alive until the spawn has
    // returned.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawnp(&pid_, "openssl", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    // While the parent held this write end open, a read from `out[0]` could not report the end of
    // output, and poll() would not come true.
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    // spin_until calls poll() on the thread that also turns the server's loop; a blocking read
    // would stop the server the child is waiting for.
    fcntl(stdout_, F_SETFL, O_NONBLOCK);
    return rc == 0;
  }
  void send(const std::string& line) {
    ASSERT_EQ(::write(stdin_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // Collects what the child printed; true once its output has ended.
  bool poll() {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(stdout_, buf, sizeof buf)) > 0) output.append(buf, static_cast<size_t>(n));
    // 0 is the end of the output. With nothing to read yet, read gives -1, which yields false, and
    // the caller tries again after a loop turn.
    return n == 0;
  }
  ~OpensslClient() {
    if (stdin_ >= 0) close(stdin_);
    if (stdout_ >= 0) close(stdout_);
    // Asks the child to stop if it still runs, then waits for it, so that no zombie process stays
    // behind.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::string output;

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
};

TEST_F(TcpTls, TheOpensslCommandConnectsToOurServerAndExchangesALine) {
  // The server answers a whole line and then closes, which ends the command.
  server_.on_accept = [](Peer& p) {
    p.on_event = [](Peer& s, int event) {
      // The line may arrive in pieces, so the test looks at the bytes gathered so far and not at
      // the latest event.
      if (event == K_EVENT_READ && s.got.find('\n') != std::string::npos) {
        std::string reply = "echo: " + s.got;
        EXPECT_EQ(K_io_write(s.io, reply.data(), reply.size()), K_IO_OK);
        EXPECT_EQ(K_io_disconnect(s.io), K_IO_OK);
      }
    };
  };
  OpensslClient client;
  ASSERT_TRUE(client.start(server_.port(), path("ca.pem")));
  client.send("hello from outside\n");
  nettest::spin_until(el_, [&] { return client.poll(); });
  EXPECT_NE(client.output.find("echo: hello from outside"), std::string::npos)
      << client.output << slurp(path("s_client.err"));
  ASSERT_FALSE(server_.peers.empty());
  EXPECT_TRUE(server_.peers[0].connected());
  EXPECT_STRNE(K_io_tls_protocol(server_.peers[0].io), "");
}

// ---- Self-signed certificates -------------------------------------------------------------------

TEST(TlsSelfSigned, WritesAKeyOnlyItsOwnerReadsAndACertificateThatVerifies) {
  NEED_CERTS();
  const char* dns[] = {"localhost", "localhost.localdomain", "box.example.test"};
  const char* ips[] = {"127.0.0.1", "::1"};
  // The counts 3 and 2 must match the arrays. The lifetime is in seconds: 3650 days x 86400 =
  // 315360000.
  K_tls_selfsigned_t o{"box.example.test", "Example Org", dns, 3, ips, 2, 315360000};
  std::string cert = path("self.cert"), key = path("self.key");
  char err[256] = "";
  ASSERT_EQ(K_tls_selfsigned_write(&o, cert.c_str(), key.c_str(), err, sizeof err), K_TLS_OK)
      << err;
  struct stat st;
  ASSERT_EQ(stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(cert.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  EXPECT_TRUE(sh("openssl x509 -in self.cert -noout -subject -nameopt RFC2253 > subject.txt"));
  std::string subject = slurp(path("subject.txt"));
  EXPECT_NE(subject.find("CN=box.example.test"), std::string::npos) << subject;
  EXPECT_NE(subject.find("O=Example Org"), std::string::npos) << subject;
  // `-checkend` succeeds if the certificate is still valid that many seconds from now. The two
  // calls lie 10000 seconds either side of the lifetime of 315360000, which leaves room for the
  // time the test takes.
  EXPECT_TRUE(sh("openssl x509 -in self.cert -noout -checkend 315350000"));
  EXPECT_FALSE(sh("openssl x509 -in self.cert -noout -checkend 315370000"));
  EXPECT_TRUE(sh("openssl pkey -in self.key -noout -text | grep -q '2048 bit'"));

  // A client that trusts the certificate itself verifies every name it carries.
  K_event_loop_t* el = K_event_loop_create_virtual(1);
  K_tls_ctx_t* sctx = K_tls_ctx_server_create(cert.c_str(), key.c_str(), err, sizeof err);
  ASSERT_NE(sctx, nullptr) << err;
  K_tls_ctx_t* cctx = K_tls_ctx_client_create(false, err, sizeof err);
  // No level is set on this context, so the refusal of elsewhere.test also shows that a new
  // context checks the host by default.
  ASSERT_EQ(K_tls_ctx_set_ca_file(cctx, cert.c_str(), err, sizeof err), K_TLS_OK) << err;
  struct {
    const char* host;
    bool ok;
  } cases[] = {{"localhost", true},
               {"box.example.test", true},
               {"::1", true},
               {"127.0.0.1", true},
               {"elsewhere.test", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    Peer a, b;
    K_io_t* x = nullptr;
    K_io_t* y = nullptr;
    ASSERT_EQ(K_io_memory_pair(nullptr, &x, &y, err, sizeof err), K_IO_OK);
    ASSERT_EQ(K_io_tls_client_add(x, cctx, c.host, err, sizeof err), K_TLS_OK);
    ASSERT_EQ(K_io_tls_server_add(y, sctx, err, sizeof err), K_TLS_OK);
    nettest::add(x, el, &a);
    nettest::add(y, el, &b);
    K_event_loop_run_until_idle(el);
    EXPECT_EQ(a.connected(), c.ok) << a.end_text;
    K_io_destroy(x);
    K_io_destroy(y);
    // Drains the loop while `a` and `b` still exist, as they are callback arguments and end with
    // this round.
    K_event_loop_run_until_idle(el);
  }
  K_tls_ctx_destroy(sctx);
  K_tls_ctx_destroy(cctx);
  K_event_loop_destroy(el);
}

TEST(TlsSelfSigned, AKeyThatCannotBeWrittenTakesTheCertificateWithIt) {
  NEED_CERTS();
  K_tls_selfsigned_t o{"host", nullptr, nullptr, 0, nullptr, 0, 3600};
  std::string cert = path("lonely.cert");
  char err[256] = "";
  // The certificate's path is fine and the key's directory does not exist. The call must name the
  // key as the cause and leave no certificate behind, since one without its key would be of no
  // use.
  EXPECT_EQ(
      K_tls_selfsigned_write(&o, cert.c_str(), path("no/such/dir/key").c_str(), err, sizeof err),
      K_TLS_ERR_WRITE_KEY);
  EXPECT_NE(access(cert.c_str(), F_OK), 0);
  EXPECT_EQ(K_tls_selfsigned_write(&o, path("no/such/dir/cert").c_str(), path("k").c_str(), err,
                                   sizeof err),
            K_TLS_ERR_WRITE_CERT);
  const char* bad_ip[] = {"300.1.1.1"};
  K_tls_selfsigned_t b{"host", nullptr, nullptr, 0, bad_ip, 1, 3600};
  char* c = nullptr;
  char* k = nullptr;
  EXPECT_EQ(K_tls_selfsigned_pem(&b, &c, &k, err, sizeof err), K_TLS_ERR_GENERATE);
  EXPECT_EQ(c, nullptr);
  K_tls_selfsigned_t none{"", nullptr, nullptr, 0, nullptr, 0, 3600};
  EXPECT_EQ(K_tls_selfsigned_pem(&none, &c, &k, err, sizeof err), K_TLS_ERR_INVALID);
}

}  // namespace
