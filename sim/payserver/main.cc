// payserver-sim: the simulated payment server as a command, for manual runs and the demo.

#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "payserver.h"

namespace {

// Replaces the default of Options::port, which is 0 and would take a free port at each start. The
// usage text repeats the number.
constexpr int kDefaultPort = 17443;

// The defaults named here are set elsewhere, in kDefaultPort, Options and main(), and have to be
// kept in step by hand.
const char kUsage[] =
    "Usage: payserver-sim [options]\n"
    "A simulated payment server: TLS, STX identifier FS key=value lines ETX.\n"
    "\n"
    "  -a, --address ADDR        address to listen on (default 127.0.0.1)\n"
    "  -p, --port N              port, 0 for a free one (default 17443)\n"
    "  -d, --dir DIR             directory of certificates, keys and the request log\n"
    "                            (default ./payserver-sim.d); files found there are reused\n"
    "  -s, --scenario FILE       scenario file (INI; see sim/payserver/scenario.h)\n"
    "      --cert FILE           server certificate (with --key and --ca)\n"
    "      --key FILE            server private key\n"
    "      --ca FILE             CA of the server certificate and of client certificates\n"
    "      --standin-key FILE    RSA private key of the standin key it serves\n"
    "      --standin-key-id ID   id of the standin key\n"
    "  -l, --log FILE            request log, one JSON line per request\n"
    "                            (default DIR/requests.jsonl)\n"
    "      --lanes N             threads serving connections, 1-64 (default: a quarter\n"
    "                            of the CPU count, 1 to 4)\n"
    "Scripted answers (before the scenario file's rules):\n"
    "      --decline ACTION      decline every ACTION request\n"
    "      --partial ACTION[:AMOUNT]  approve ACTION partially (default: half the amount)\n"
    "      --no-reply ACTION     never answer ACTION\n"
    "      --delay ACTION:MS     answer ACTION after MS milliseconds\n"
    "      --drop ACTION         close the connection when an ACTION request arrives\n"
    "      --text ACTION:TEXT    answer ACTION with TEXT instead of key=value pairs\n"
    "      --reader-card KSN:TRACK2  data of a wedge reader's key serial number KSN read as\n"
    "                            TRACK2 (repeatable)\n"
    "      --refuse              refuse connections (the port is bound, not listening)\n"
    "      --require-client-cert ask clients for a certificate of the CA\n"
    "  -h, --help                this text\n"
    "ACTION is the request's action, or action/sub for a sub-action (admin/getperms).\n"
    "Runs until SIGINT or SIGTERM.\n";

// Codes for options without a short letter. They start at 256, above any character, so they can't
// clash with the letters or the '?' that getopt_long returns.
enum {
  kOptCert = 256,
  kOptKey,
  kOptCa,
  kOptStandinKey,
  kOptStandinKeyId,
  kOptDecline,
  kOptPartial,
  kOptNoReply,
  kOptDelay,
  kOptDrop,
  kOptText,
  kOptRefuse,
  kOptClientCert,
  kOptLanes,
  kOptReaderCard,
};

// True for a directory as well as a file; false for whatever reason stat fails, a directory that
// can't be searched included.
bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// "action", "action/sub", optionally followed by ':' and an argument.
bool parse_target(const std::string& arg, bool needs_value, paysim::Rule* rule,
                  std::string* value) {
  // Only the first ':' splits, so the value may hold more of them: "sale:a:b" gives the target
  // "sale" and the value "a:b". Without a ':' `value` is left untouched.
  std::string target = arg;
  size_t colon = arg.find(':');
  if (colon != std::string::npos) {
    target = arg.substr(0, colon);
    *value = arg.substr(colon + 1);
  } else if (needs_value) {
    // Only a missing ':' is refused here. "sale:" passes with an empty value, which is left for
    // the caller to judge.
    return false;
  }
  // The slash is looked for in the target alone, so one in the value does no harm.
  // "admin/getperms" becomes action "admin" and sub "getperms"; without a slash the whole target
  // is the action.
  size_t slash = target.find('/');
  rule->action = target.substr(0, slash);
  if (slash != std::string::npos) rule->sub = target.substr(slash + 1);
  // A rule with an empty action would match requests of every action, so "/getperms" is refused.
  return !rule->action.empty();
}

// Reads plain decimal digits, without sign or blanks. The port and the lane count are read with it
// too, and check their own ranges.
bool parse_ms(const std::string& s, int64_t* out) {
  // At most seven digits, so up to 9999999 ms (about 2 h 46 min); std::stoll can't overflow and
  // throw.
  if (s.empty() || s.size() > 7) return false;
  // std::stoll alone would take "12x" as 12 and throw on "x".
  for (char c : s)
    if (c < '0' || c > '9') return false;
  *out = std::stoll(s);
  return true;
}

// Returns the exit status for a bad command line, 2, for main() to pass on; failures to load the
// scenario or to start give 1. A null `arg` is printed as empty, since %s must not be given null.
int usage_error(const char* what, const char* arg) {
  fprintf(stderr, "payserver-sim: %s '%s'\n\n%s", what, arg ? arg : "", kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // With a null flag pointer getopt_long returns the last column, so the long form of an option
  // with a short letter lands in the same case. The row of zeros ends the table.
  static const option kLong[] = {
      {"address", required_argument, nullptr, 'a'},
      {"port", required_argument, nullptr, 'p'},
      {"dir", required_argument, nullptr, 'd'},
      {"scenario", required_argument, nullptr, 's'},
      {"log", required_argument, nullptr, 'l'},
      {"help", no_argument, nullptr, 'h'},
      {"cert", required_argument, nullptr, kOptCert},
      {"key", required_argument, nullptr, kOptKey},
      {"ca", required_argument, nullptr, kOptCa},
      {"standin-key", required_argument, nullptr, kOptStandinKey},
      {"standin-key-id", required_argument, nullptr, kOptStandinKeyId},
      {"decline", required_argument, nullptr, kOptDecline},
      {"partial", required_argument, nullptr, kOptPartial},
      {"no-reply", required_argument, nullptr, kOptNoReply},
      {"delay", required_argument, nullptr, kOptDelay},
      {"drop", required_argument, nullptr, kOptDrop},
      {"text", required_argument, nullptr, kOptText},
      {"refuse", no_argument, nullptr, kOptRefuse},
      {"require-client-cert", no_argument, nullptr, kOptClientCert},
      {"lanes", required_argument, nullptr, kOptLanes},
      {"reader-card", required_argument, nullptr, kOptReaderCard},
      {nullptr, 0, nullptr, 0},
  };
  paysim::Options opts;
  opts.port = kDefaultPort;
  std::string scenario_file;
  // Rules from flags are kept apart until the scenario file is loaded, so that it makes no
  // difference where -s stands on the command line. The two booleans below wait for the same
  // reason.
  std::vector<paysim::Rule> flag_rules;
  bool refuse = false, client_cert = false;
  int c;
  while ((c = getopt_long(argc, argv, "a:p:d:s:l:h", kLong, nullptr)) != -1) {
    // optarg is null for options that take no argument, and a std::string must not be built from
    // null.
    std::string arg = optarg ? optarg : "";
    paysim::Rule rule;
    std::string value;
    switch (c) {
      case 'a':
        opts.address = arg;
        break;
      case 'p': {
        int64_t port = 0;
        // No lower bound is needed, as a sign is refused; 0 asks for a free port.
        if (!parse_ms(arg, &port) || port > 65535) return usage_error("bad port", optarg);
        opts.port = static_cast<int>(port);
        break;
      }
      case 'd':
        opts.dir = arg;
        break;
      case 's':
        scenario_file = arg;
        break;
      case 'l':
        opts.log_file = arg;
        break;
      case 'h':
        fputs(kUsage, stdout);
        return 0;
      case kOptCert:
        opts.cert_file = arg;
        break;
      case kOptKey:
        opts.key_file = arg;
        break;
      case kOptCa:
        opts.ca_file = arg;
        break;
      case kOptStandinKey:
        opts.standin_key_file = arg;
        break;
      case kOptStandinKeyId:
        opts.standin_key_id = arg;
        break;
      case kOptDecline:
      case kOptNoReply:
      case kOptDrop:
        if (!parse_target(arg, false, &rule, &value)) return usage_error("bad action", optarg);
        rule.act = c == kOptDecline   ? paysim::Act::kDecline
                   : c == kOptNoReply ? paysim::Act::kNoReply
                                      : paysim::Act::kDrop;
        flag_rules.push_back(rule);
        break;
      case kOptPartial:
        if (!parse_target(arg, false, &rule, &value)) return usage_error("bad action", optarg);
        rule.act = paysim::Act::kPartial;
        // Without ":AMOUNT" this stays empty, which stands for half the request's amount.
        rule.partial_amount = value;
        flag_rules.push_back(rule);
        break;
      case kOptDelay:
        // `act` keeps its default, kAnswer, so the request gets its built-in answer, only later.
        // parse_ms() refuses the empty value of "sale:".
        if (!parse_target(arg, true, &rule, &value) || !parse_ms(value, &rule.delay_ms))
          return usage_error("bad ACTION:MS", optarg);
        flag_rules.push_back(rule);
        break;
      case kOptText:
        if (!parse_target(arg, true, &rule, &value)) return usage_error("bad ACTION:TEXT", optarg);
        rule.act = paysim::Act::kText;
        rule.text = value;
        flag_rules.push_back(rule);
        break;
      case kOptRefuse:
        refuse = true;
        break;
      case kOptClientCert:
        client_cert = true;
        break;
      case kOptReaderCard: {
        const size_t colon = arg.find(':');
        // Both halves must be there: ":x", "x" and "x:" are refused.
        if (colon == 0 || colon == std::string::npos || colon + 1 == arg.size())
          return usage_error("bad KSN:TRACK2", optarg);
        // When a KSN is given twice, the later card replaces the earlier one.
        opts.reader_cards[arg.substr(0, colon)] = arg.substr(colon + 1);
        break;
      }
      case kOptLanes: {
        int64_t lanes = 0;
        // 0 is refused although Options takes it for the automatic count; leaving the flag out
        // gives that.
        if (!parse_ms(arg, &lanes) || lanes < 1 || lanes > 64)
          return usage_error("bad lane count", optarg);
        opts.lanes = static_cast<unsigned>(lanes);
        break;
      }
      // An unknown option or a missing argument comes here as '?'. getopt_long has by then printed
      // its own message, so only the usage follows.
      default:
        fputs(kUsage, stderr);
        return 2;
    }
  }
  // After the loop optind is the index of the first argument that is no option; the program takes
  // none.
  if (optind < argc) return usage_error("unexpected argument", argv[optind]);

  if (!scenario_file.empty()) {
    std::string err;
    if (!paysim::load_scenario_file(scenario_file, &opts.scenario, &err)) {
      fprintf(stderr, "payserver-sim: %s\n", err.c_str());
      return 1;
    }
  }
  // The first matching rule wins, so the flags go in front, in the order they were given. With
  // "--decline sale --delay sale:500" a sale is declined at once, as the delay rule is never
  // reached.
  opts.scenario.rules.insert(opts.scenario.rules.begin(), flag_rules.begin(), flag_rules.end());
  // The flags can only switch these on; without them the value from the scenario file stands.
  if (refuse) opts.scenario.refuse_connections = true;
  if (client_cert) opts.scenario.require_client_cert = true;

  // Reuse what an earlier run left, so that clients configured with its CA and standin key
  // keep working.
  if (opts.dir.empty()) opts.dir = "payserver-sim.d";
  // The three files belong together, so they are taken only when all exist and none was named by
  // an option; a mix could pair a certificate with the wrong key or CA. `dir` must have its
  // default by now, since the paths are built from it.
  if (opts.cert_file.empty() && opts.key_file.empty() && opts.ca_file.empty() &&
      exists(opts.dir + "/caroots/ca.pem") && exists(opts.dir + "/server.pem") &&
      exists(opts.dir + "/server.key")) {
    opts.ca_file = opts.dir + "/caroots/ca.pem";
    opts.cert_file = opts.dir + "/server.pem";
    opts.key_file = opts.dir + "/server.key";
  }
  // Checked apart from the certificates, so the standin key is reused even when those are given by
  // options. Its id, if not set, is derived from the public key and so stays the same too.
  if (opts.standin_key_file.empty() && exists(opts.dir + "/standin.key"))
    opts.standin_key_file = opts.dir + "/standin.key";

  // Signals are taken by sigwait below; the server's threads inherit the mask.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  // Must come before Server::start(), because a thread takes its mask from the one that creates
  // it. In a thread with SIGINT unblocked, the signal would end the process without stop().
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  // Writing to a connection the client has closed would otherwise end the process; now the write
  // fails with EPIPE.
  signal(SIGPIPE, SIG_IGN);

  std::string err;
  std::unique_ptr<paysim::Server> server = paysim::Server::start(opts, &err);
  if (!server) {
    fprintf(stderr, "payserver-sim: %s\n", err.c_str());
    return 1;
  }
  // The port is asked of the server, since with -p 0 it is known only after the start.
  printf("payserver-sim listening on %s:%d%s\n", server->address().c_str(), server->port(),
         opts.scenario.refuse_connections ? " (refusing connections)" : "");
  printf("CA certificate: %s\n", server->ca_file().c_str());
  printf("CA directory: %s\n",
         std::filesystem::path(server->ca_file()).parent_path().string().c_str());
  printf("server certificate: %s\n", server->cert_file().c_str());
  printf("standin key id: %s\n", server->standin_key_id().c_str());
  printf("request log: %s\n", server->log_file().c_str());
  // Output to a pipe or file is held in a buffer, and the main thread now sleeps in sigwait;
  // without the flush a script waiting for the port would see nothing.
  fflush(stdout);
  int sig = 0;
  // A signal that came during the start is still pending, as it was blocked, and is taken here at
  // once.
  sigwait(&sigs, &sig);
  // Ends the lanes and writes out the request log before the last message is printed.
  server->stop();
  printf("payserver-sim stopped (signal %d)\n", sig);
  return 0;
}
