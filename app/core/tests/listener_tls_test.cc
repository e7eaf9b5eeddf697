// The listener's TLS server context: configured pairs, the pair beside the configuration file,
// a self-signed pair generated on first start and found again on the next, and the refusals of
// bad settings.

#include <sys/stat.h>

#include <filesystem>

#include "kbase/handles.hpp"
#include "listener_testing.h"

namespace h::testing {
namespace {

// Runs the listener's certificate handling end to end: each test writes a configuration, lets
// start() bring the server side up, then judges it by log lines, files on disk and real loopback
// handshakes. A client from trusting() accepts one certificate only, so a completed handshake also
// tells which certificate was served. stop() allows several starts within one test; the directory,
// and with it the log file and any generated pair, stays in place between them.
class ListenerTls : public ListenerTest {
 protected:
  // Stops what start() started, so that the next start() begins afresh in the same directory.
  void stop() {
    for (Client& c : clients_) K_io_destroy(c.io);
    clients_.clear();
    comm_deinit();
    K_event_loop_run_until_idle(el_);
    h_logging_deinit();
    h_settings_destroy();
  }

  // A client context that trusts only `cert` and checks the host name exactly.
  K_tls_ctx_t* trusting(const std::string& cert, int level = K_TLS_VERIFY_FULL) {
    K_tls_ctx_t* ctx = K_tls_ctx_client_create(false, nullptr, 0);
    EXPECT_EQ(K_tls_ctx_set_ca_file(ctx, cert.c_str(), nullptr, 0), K_TLS_OK);
    K_tls_ctx_set_verify(ctx, level);
    // ctxs_ takes ownership; the returned pointer is borrowed and stays valid until the fixture
    // object goes.
    ctxs_.emplace_back(ctx);
    return ctx;
  }

  static int mode_of(const std::string& path) {
    struct stat st {};
    // The mask drops the file type, so a regular file's 0100600 compares as 0600. A path that
    // cannot be read gives -1, which equals no real mode.
    return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
  }

  static size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    // Searching on from at + 1 also counts overlapping matches: "aa" occurs twice in "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  // Destroyed with the fixture object, which is after TearDown() has destroyed the clients using
  // these contexts.
  std::vector<k::TlsCtxPtr> ctxs_;
};

TEST_F(ListenerTls, GeneratesAPublicCertificateAndAnOwnerOnlyKeyOnFirstStartAndFindsThemOnTheNext) {
  // Two missing levels, so the start must create the parent as well as the directory itself.
  conf_dir_ = dir_.file("conf/halvani");  // does not exist yet
  ASSERT_TRUE(start("")) << error_;
  const std::string cert = conf_dir_ + "/server.cert";
  const std::string key = conf_dir_ + "/server.key";
  EXPECT_TRUE(logged("Generating self signed TLS certificate"));
  EXPECT_TRUE(logged("Loading TLS certificate: '" + cert + "'"));
  EXPECT_EQ(mode_of(cert), 0644) << "the certificate is public";
  EXPECT_EQ(mode_of(key), 0600) << "the key is the owner's alone";

  CertNames names = read_cert_names(cert);
  EXPECT_FALSE(names.cn.empty());
  EXPECT_EQ(names.org, "Halvani");
  // The common name is only known to be non-empty, so the expected set is built from it; should it
  // be "localhost", the set simply merges the two.
  EXPECT_EQ(names.dns, (std::set<std::string>{names.cn, "localhost", "localhost.localdomain"}));
  EXPECT_EQ(names.ips, (std::set<std::string>{"127.0.0.1", "::1"}));
  // 3650 days of 86400 seconds.
  EXPECT_EQ(names.valid_seconds, 315360000);

  // A client that trusts the written certificate accepts the server's.
  Client& first = connect("127.0.0.1", K_IO_NET_IPV4, true, "", 0, trusting(cert));
  EXPECT_TRUE(first.connected) << first.end_text;

  // Read before the second start, to show below that the file was left byte for byte as it was.
  // stop() clears clients_, so `first` must not be used after it.
  const std::string pem = read_file(cert);
  stop();
  ASSERT_TRUE(start("")) << error_;
  EXPECT_TRUE(logged("Found TLS certificate: '" + cert + "'"));
  // The log file spans both starts, so the single match is the one from the first.
  EXPECT_EQ(occurrences(log(), "Generating self signed TLS certificate"), 1u);
  EXPECT_EQ(read_file(cert), pem);
  Client& second = connect("127.0.0.1", K_IO_NET_IPV4, true, "", 0, trusting(cert));
  EXPECT_TRUE(second.connected) << second.end_text;
}

TEST_F(ListenerTls, ConfiguredPairIsServedAndNothingIsGenerated) {
  CertFiles own = write_cert(dir_.path(), "own", "own.test");
  ASSERT_TRUE(start("ssl_cert=" + own.cert + "\nssl_key=" + own.key + "\n")) << error_;
  EXPECT_TRUE(logged("Loading TLS certificate: '" + own.cert + "'"));
  EXPECT_FALSE(logged("Generating self signed TLS certificate"));
  // conf_dir_ is the scratch directory itself here, and the configured pair has the stem "own", so
  // a server.cert could only come from generation.
  EXPECT_FALSE(std::filesystem::exists(conf_dir_ + "/server.cert"));
  Client& c = connect("127.0.0.1", K_IO_NET_IPV4, true, "", 0, trusting(own.cert), "own.test");
  EXPECT_TRUE(c.connected) << c.end_text;
}

TEST_F(ListenerTls, PairBesideTheConfigurationIsUsed) {
  // The stem "server" yields server.cert and server.key, the names looked for in the configuration
  // directory when no pair is set.
  CertFiles beside = write_cert(conf_dir_, "server", "beside.test");
  ASSERT_TRUE(start("")) << error_;
  EXPECT_TRUE(logged("Found TLS certificate: '" + beside.cert + "'"));
  EXPECT_FALSE(logged("Generating self signed TLS certificate"));
  Client& c =
      connect("127.0.0.1", K_IO_NET_IPV4, true, "", 0, trusting(beside.cert), "beside.test");
  EXPECT_TRUE(c.connected) << c.end_text;
}

TEST_F(ListenerTls, FurtherPairsAnswerTheirNamesThroughSni) {
  CertFiles one = write_cert(dir_.path(), "one", "one.test");
  CertFiles two = write_cert(dir_.path(), "two", "two.test");
  // Certificates and keys pair up by position. One list has a space after its semicolon and the
  // other has none, so both spellings must parse.
  ASSERT_TRUE(start("ssl_cert=" + one.cert + ";" + two.cert + "\nssl_key=" + one.key + "; " +
                    two.key + "\n"))
      << error_;
  EXPECT_TRUE(logged("Loading TLS certificate: '" + two.cert + "'"));
  // Full verification against one.cert alone fails if the server answers with the other pair.
  Client& a = connect("127.0.0.1", K_IO_NET_IPV4, true, "", 0, trusting(one.cert), "one.test");
  EXPECT_TRUE(a.connected) << a.end_text;
  Client& b = connect("127.0.0.1", K_IO_NET_IPV4, true, "", 0, trusting(two.cert), "two.test");
  EXPECT_TRUE(b.connected) << b.end_text;
  // A name that no further pair carries gets the first pair (the chain alone is checked here).
  Client& c = connect("127.0.0.1", K_IO_NET_IPV4, true, "", 0,
                      trusting(one.cert, K_TLS_VERIFY_VALIDATE), "other.test");
  EXPECT_TRUE(c.connected) << c.end_text;
}

TEST_F(ListenerTls, BadSettingsStopStartUpWithTheirReason) {
  const std::string d = dir_.path();
  CertFiles a = write_cert(d, "a", "a.test");
  CertFiles b = write_cert(d, "b", "b.test");
  write_file(d + "/garbage.cert", "not a certificate\n");
  // Directories standing where server.cert and server.key belong make the write fail whatever the
  // user's permissions, root included.
  std::filesystem::create_directories(d + "/busy_cert");
  std::filesystem::create_directories(d + "/busy_key");
  std::filesystem::create_directories(d + "/busy_cert/server.cert");
  std::filesystem::create_directories(d + "/busy_key/server.key");
  std::filesystem::create_directories(d + "/lone");
  write_file(d + "/lone/server.cert", read_file(a.cert));
  // A regular file, so no directory can be created beneath it.
  write_file(d + "/plainfile", "x");
  // Relative paths are expected in messages resolved against the working directory.
  const std::string cwd = std::filesystem::current_path().string();

  struct Case {
    const char* name;
    std::string lines;
    std::string conf_dir;
    std::string error;
  };
  // Most rows break one thing in an otherwise valid setup. In "bad second pair", a.cert matches
  // a.key but b.cert is also given a.key, so the message must name b.cert; the same mismatch in
  // the first pair gives the general load error instead.
  const Case cases[] = {
      {"cert without key", "ssl_cert=" + a.cert + "\n", d,
       "Both ssl_cert and ssl_key must be specified in INI"},
      {"key without cert", "ssl_key=" + a.key + "\n", d,
       "Both ssl_cert and ssl_key must be specified in INI"},
      {"missing file", "ssl_cert=" + d + "/none.cert\nssl_key=" + a.key + "\n", d,
       "TLS FILE: '" + d + "/none.cert' does not exist"},
      {"relative path named absolute", "ssl_cert=" + a.cert + "\nssl_key=none.key\n", d,
       "TLS FILE: '" + cwd + "/none.key' does not exist"},
      {"counts differ", "ssl_cert=" + a.cert + ";" + b.cert + "\nssl_key=" + a.key + "\n", d,
       "Number of cert and key mismatch"},
      {"not a certificate", "ssl_cert=" + d + "/garbage.cert\nssl_key=" + a.key + "\n", d,
       "Could not load cert and key files"},
      {"key of another certificate", "ssl_cert=" + a.cert + "\nssl_key=" + b.key + "\n", d,
       "Could not load cert and key files"},
      {"bad second pair",
       "ssl_cert=" + a.cert + ";" + b.cert + "\nssl_key=" + a.key + ";" + a.key + "\n", d,
       "Failed to add cert '" + b.cert + "' to TLS context"},
      {"certificate beside the file without its key", "", d + "/lone",
       "Both ssl cert and ssl key must exist in '" + d + "/lone'"},
      {"directory cannot be made", "", d + "/plainfile/conf",
       "TLS INIT: Failed to create directory '" + d + "/plainfile/conf'"},
      {"certificate cannot be written", "", d + "/busy_cert",
       "TLS INIT: Failed to write server.cert at '" + d + "/busy_cert'"},
      {"key cannot be written", "", d + "/busy_key",
       "TLS INIT: Failed to write server.key at '" + d + "/busy_key'"},
      {"CA directory missing", cert_lines() + "ssl_cadir=" + d + "/no_cas\n", d,
       "Could not load ca files"},
      {"unknown protocol", cert_lines() + "ssl_protocols=tlsv1.2 tlsv9\n", d,
       "Unknown TLS protocols configured: 'tlsv1.2 tlsv9'"},
      {"unknown cipher", cert_lines() + "ssl_ciphers=NO-SUCH-CIPHER\n", d,
       "Could not set configured TLS ciphers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    conf_dir_ = c.conf_dir;
    EXPECT_FALSE(start(c.lines));
    // An exact match also rules out a failure in load(), which sets a different text.
    EXPECT_EQ(error_, c.error);
    EXPECT_EQ(listen::TEST_listener_count(), 0u);
    // A refused start has still loaded settings and opened the log, so both must go before the
    // next row.
    stop();
  }
  // A key that could not be written takes the certificate written before it with it.
  EXPECT_FALSE(std::filesystem::exists(d + "/busy_key/server.cert"));
}

TEST_F(ListenerTls, ProtocolSettingLimitsTheHandshake) {
  ASSERT_TRUE(start(cert_lines() + "ssl_protocols=tlsv1.3\n")) << error_;
  K_tls_ctx_t* only12 = K_tls_ctx_client_create(false, nullptr, 0);
  ctxs_.emplace_back(only12);
  // With verification off, an untrusted certificate cannot be the cause of the failure; only the
  // protocol version is left.
  K_tls_ctx_set_verify(only12, K_TLS_VERIFY_NONE);
  ASSERT_EQ(K_tls_ctx_set_protocols(only12, K_TLS_TLSV1_2, nullptr, 0), K_TLS_OK);
  Client& old = connect("127.0.0.1", K_IO_NET_IPV4, true, "", 0, only12);
  EXPECT_FALSE(old.connected);
  Client& now = connect();
  ASSERT_TRUE(now.connected) << now.end_text;
  now.send(stx("p", "PING"));
  // The reply carries the request's id "p", so by then the request has been through the server and
  // its connection can be looked for in the log.
  ASSERT_TRUE(wait_text(now, "\x02p\x1c"));
  EXPECT_TRUE(logged("(TLSv1.3: ")) << log();
}

}  // namespace
}  // namespace h::testing
