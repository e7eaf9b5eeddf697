#pragma once
// The simulated payment server: a TLS server speaking the payment server wire, for in-process
// tests (paysim::Server) and for the payserver-sim program.
//
// Wire: each request is one frame STX, identifier, FS, key=value lines, ETX (the identifier is
// unique per request; many requests share one connection). Each reply is one frame with the
// request's identifier, in whatever order replies become ready. A key/value reply is
// "key=value" lines ended by CR LF (a value holding a double quote or LF is quoted, quotes
// doubled). A text reply (BIN range text, a CSV report, or scripted text) is the text itself
// as the body, unchanged: its first line holds no '=', which is how a client tells the two
// apart. A CSV reply has a header line of column names, then its rows.
//
// Requests are answered from a scenario: rules tried in order (first match wins), and when
// none matches, the built-in answer for the request (every financial action approved, every
// load and admin request served with its usual fields). The server holds the RSA key pair of
// the standin key it serves (admin=veilstrandprovision), so it can decrypt stored uploads.
// Each request received is written as one JSON line to the request log, card data masked. A
// lane writes its lines in batches, after the replies: within Options::log_delay_ms of a
// request, at once when 512 lines wait, before a connection event of the lane (so the lines of
// one connection keep their order), on flush_log() and at stop().
//
// Threads: the server runs event loops of its own on threads of its own (its lanes). Each
// connection is served on one lane, so the requests of one connection are handled in order;
// connections on different lanes are served side by side. Every member function may be called
// from any thread; accessors of fixed data (paths, port) need no lock.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace paysim {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// What a rule does with a request it matches.
enum class Act {
  kAnswer,    // the built-in answer, changed by the rule's `set`/`unset`/`text`
  kApprove,   // code=AUTH with the built-in approval fields
  kDecline,   // code=DENY, verbiage "DECLINED" (vorex_code, phard_code through `set`)
  kPartial,   // code=AUTH, authamount = `partial_amount` (default: half the request's amount)
  kTimeout,   // code=TIMEOUT
  kRetry,     // code=RETRY
  kDupl,      // code=DUPL
  kNoReply,   // the request is read and never answered
  kDrop,      // the connection is closed once the request has arrived, without a reply
  kText,      // the reply is `text` (raw text where key/value is expected)
  kReply,     // a key/value reply of exactly the rule's `set` pairs, nothing built in
};

// A scripted answer. A rule matches a request when `action` is empty or equals the request's
// `action` (letter case ignored), `sub` is empty or equals the value of the key named by the
// action (admin=..., termload=..., merchinfo=..., and for action=admin with admin=merchinfo the
// merchinfo value), and every pair of `when` is in the request (values compared exactly).
struct Rule {
  std::string action;
  std::string sub;
  Pairs when;
  Act act = Act::kAnswer;
  int64_t delay_ms = 0;         // the reply waits this long (no other request waits for it)
  Pairs set;                    // pairs added to (or replacing those of) a key/value reply
  std::vector<std::string> unset;  // keys removed from a key/value reply
  std::string text;             // kText: the body; kAnswer on a text reply: replaces the text
  std::string partial_amount;   // kPartial: the authamount, e.g. "5.00"
  int times = 0;                // 0: for ever; n: only the next n matching requests
};

struct Scenario {
  std::vector<Rule> rules;
  bool refuse_connections = false;   // the port is bound but not listening: connects are refused
  bool require_client_cert = false;  // the TLS handshake needs a client certificate of the CA
  // Credentials (username or auth_apikey_id -> password or auth_apikey_secret) that every
  // request must carry; a request without matching ones gets code=DENY, vorex_code
  // ACCT_AUTHFAILED. Empty: any credentials pass.
  std::map<std::string, std::string> users;
  // Accounts on the card deny list (admin=carddenylist answers a row for them).
  std::vector<std::string> deny_accounts;
  // A stored upload (standin=yes) whose username and ordernum an earlier request carried is
  // answered code=DUPL with the earlier reply's ttid, whatever the rules say of its answer.
  bool dupl_repeats = false;
};

// Reads a scenario file (format described in sim/payserver/scenario.h). False with the reason.
bool load_scenario_file(const std::string& path, Scenario* out, std::string* err);
bool parse_scenario_text(const std::string& text, Scenario* out, std::string* err);

struct Options {
  std::string address = "127.0.0.1";
  int port = 0;  // 0: a free port
  // Directory for generated certificates, the standin key and the request log. Empty: a new
  // directory under the system's temporary directory (removed by the destructor).
  std::string dir;
  // Certificate and key of the server, and the CA that signed it; empty: generated in `dir`
  // (the CA alone in `dir`/caroots/ca.pem, so that the directory can be trusted as a whole; a
  // server certificate for localhost, 127.0.0.1 and ::1; a client certificate of the same CA).
  // All three set: loaded; client certificates are then checked against ca_file.
  std::string cert_file, key_file, ca_file;
  // The standin RSA private key (PEM) and its id; empty: generated (2048 bits) and written to
  // `dir`/standin.key. An empty id is derived from the public key.
  std::string standin_key_file;
  std::string standin_key_id;
  std::string log_file;  // empty: `dir`/requests.jsonl
  // The longest a lane holds request log lines before it writes them (see above); 0: at once.
  int64_t log_delay_ms = 10;
  Scenario scenario;
  // Lanes serving connections (connections go to them in turn); 0: a quarter of the CPU count,
  // 1 to 4 (the rest is left to the clients, which usually run on the same machine).
  unsigned lanes = 0;
  // Keyboard-wedge readers' cards: a request without a card of its own whose e_id is
  // "Veilstrand|" and a key serial number here reads as that track 2; any other stays unreadable.
  std::map<std::string, std::string> reader_cards;
};

// One request as received (clear values, kept in memory only; the log masks them), with the
// values of e_* keys decrypted when the request carried an e_id wrap of the served key (""
// when decryption failed).
struct Request {
  uint64_t conn_id = 0;  // connections are numbered from 1 in accept order
  std::string identifier;
  Pairs pairs;
  std::map<std::string, std::string> decrypted;  // e_* key -> clear value
  std::string error;                             // why decryption failed, if it did
};

class Server {
 public:
  // Starts the server: listening (or, with refuse_connections, bound) on return. Null with
  // the reason in *err.
  static std::unique_ptr<Server> start(const Options& opts, std::string* err);
  ~Server();  // stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Closes every connection and ends the lanes' threads, the request log written whole; later
  // calls do nothing.
  void stop();
  // Returns once the request log holds a line for every request received so far.
  void flush_log();

  int port() const;
  const std::string& address() const;
  const std::string& dir() const;
  const std::string& ca_file() const;
  const std::string& cert_file() const;
  const std::string& key_file() const;
  // A client certificate and key signed by the CA (empty when the CA was loaded).
  const std::string& client_cert_file() const;
  const std::string& client_key_file() const;
  const std::string& log_file() const;
  const std::string& standin_key_id() const;
  const std::string& standin_public_pem() const;
  unsigned lanes() const;

  // Scenario changes apply to requests that arrive afterwards (the client certificate demand:
  // to connections accepted afterwards).
  void set_scenario(const Scenario& s);
  void add_rule(const Rule& r);
  void clear_rules();
  void set_refuse_connections(bool on);
  void set_require_client_cert(bool on);

  // Counters, and the requests received so far (the latest 10000, in the order they arrived).
  uint64_t requests_seen() const;
  uint64_t requests_seen(const std::string& action) const;  // letter case ignored
  uint64_t connections_accepted() const;
  uint64_t connections_open() const;
  std::vector<Request> requests() const;
  // Waits (up to timeout_ms of real time) until at least n requests have arrived.
  bool wait_requests(uint64_t n, int64_t timeout_ms) const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace paysim
