// kdevctl: runs a list of operations on one device and prints each outcome.
//
//   kdevctl --type ingenico_rba --conn IP --location 127.0.0.1:12000 info display:HELLO
//
// The device is opened first and closed after the last operation. For the open and each
// operation it prints a line "== <operation>", then "result=<code name>", then the result's
// key=value lines sorted by key (card data and secrets as their length only). An operation
// given as name:argument passes the argument (text, milliseconds or a number, by operation).
// Exit status: 0 when the device opened and every operation ran, 1 when the open failed or an
// operation had to be abandoned, 2 for a usage error.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kbase/event.h"
#include "kbase/getopt.h"
#include "kbase/hash_dict.h"
#include "kdevices/kd_dev.h"
#include "kdevices/kd_enums.h"
#include "kdevices/kd_log.h"

namespace {

// Drives one device through callbacks on a single event loop. main opens the device; done_cb
// prints each outcome and hands over to next_op, which starts the following operation or, when the
// list is used up, closes the device, and close_cb then ends the loop. They share one Run on
// main's stack, passed as their argument, so it has to outlive both the loop and the teardown. One
// watchdog timer covers whichever call is pending: it is started once the call was accepted and
// stopped when its callback arrives.
constexpr const char* kMasked[] = {"account", "trackdata",  "e_trackdata", "expdate",
                                   "cv",      "cvv2",       "cardholdername", "icc",
                                   "pin",     "password",   "e_datafield", "auth_apikey_secret"};

struct Options {
  std::string type;
  std::string conn;
  std::string location;
  std::string log_file;
  long timeout_ms = 60000;
  std::vector<std::string> ops;
};

struct Run {
  K_event_loop_t* el = nullptr;
  KD_dev_t* dev = nullptr;
  std::vector<std::string> ops;
  // Index of the next operation to start. It is 0 while the open is pending; after that the
  // operation in progress is ops[next - 1].
  size_t next = 0;
  long timeout_ms = 0;
  K_event_timer_t* watchdog = nullptr;
  // How often the watchdog fired for the pending operation; done_cb sets it back to 0, so each
  // operation gets its own cancel before the run is given up.
  int watchdog_fired = 0;
  int status = 0;
  // Set once the close has been started. From then on a watchdog timeout gives up at once, without
  // trying a cancel.
  bool closing = false;
  bool finished = false;  // the loop has ended: callbacks of the teardown print nothing
};

// The match is exact and case-sensitive, so a key has to be listed above in the very spelling the
// device library returns.
bool masked(const std::string& key) {
  for (const char* k : kMasked) {
    if (key == k) return true;
  }
  return false;
}

// kv may be null, and then just the two heading lines are printed. Copying into the map sorts the
// keys; the flush lets a reader of a pipe see each outcome as it happens.
void print_outcome(const std::string& op, KD_result_t result, const K_hash_dict_t* kv) {
  std::map<std::string, std::string> sorted;
  size_t pos = 0;
  const char* key;
  const char* value;
  while (kv != nullptr && K_hash_dict_next(kv, &pos, &key, &value)) sorted[key] = value;
  std::printf("== %s\nresult=%s\n", op.c_str(), KD_result_to_str(result));
  for (const auto& [k, v] : sorted) {
    if (masked(k)) {
      std::printf("%s=<%zu bytes>\n", k.c_str(), v.size());
    } else {
      std::printf("%s=%s\n", k.c_str(), v.c_str());
    }
  }
  std::fflush(stdout);
}

void next_op(Run* run);

// Ends the open and every operation alike. A failed operation is printed and the list goes on; a
// failed open ends the run.
void done_cb(KD_result_t result, K_hash_dict_t* kv, void* arg) {
  auto* run = static_cast<Run*>(arg);
  if (run->finished) return;
  K_event_timer_stop(run->watchdog);
  run->watchdog_fired = 0;
  // next was already advanced when the operation started, hence the - 1. With the operations info
  // and swipe, next is 0 for the open, 1 when info ends and 2 when swipe ends.
  const std::string& op = run->next == 0 ? std::string("open") : run->ops[run->next - 1];
  print_outcome(op, result, kv);
  if (run->next == 0 && result != KD_RESULT_SUCCESS) {
    run->status = 1;
    // Without an open device there is nothing to run or to close, so the loop ends here and
    // next_op is not called.
    K_event_loop_finish(run->el);
    return;
  }
  next_op(run);
}

void close_cb(KD_result_t result, K_hash_dict_t* kv, void* arg) {
  auto* run = static_cast<Run*>(arg);
  if (run->finished) return;
  K_event_timer_stop(run->watchdog);
  print_outcome("close", result, kv);
  K_event_loop_finish(run->el);
}

// An operation that never ends is cancelled; one that does not even end then is abandoned.
void on_watchdog(K_event_loop_t*, int, K_io_t*, void* arg) {
  auto* run = static_cast<Run*>(arg);
  // The first timeout of an operation asks for a cancel and grants one more period of the same
  // length. With the default of 60000 ms, an operation that ignores the cancel is abandoned after
  // about 120 seconds.
  if (run->watchdog_fired++ == 0 && !run->closing) {
    // The cancel's own outcome is ignored. The cancelled operation is expected to end through
    // done_cb, which prints it and moves on.
    KD_cancel(run->dev, [](KD_result_t, K_hash_dict_t*, void*) {}, nullptr);
    K_event_timer_start(run->watchdog, run->timeout_ms);
    return;
  }
  std::fprintf(stderr, "kdevctl: the device did not answer; giving up\n");
  run->status = 1;
  K_event_loop_finish(run->el);
}

// Reads leading decimal digits: "250" gives 250, while an empty or non-numeric argument gives 0
// rather than an error.
long number(const std::string& arg) { return std::strtol(arg.c_str(), nullptr, 10); }

// Starts `name` with its argument; answers the call's result.
KD_result_t start(Run* run, const std::string& name, const std::string& arg) {
  KD_dev_t* d = run->dev;
  void* a = run;
  // KD_RESULT_SUCCESS from these calls means that the operation was started and done_cb will
  // report its end. With any other value next_op prints the outcome itself and does not wait.
  if (name == "info") return KD_dev_info(d, done_cb, a);
  if (name == "capabilities") return KD_dev_capabilities(d, done_cb, a);
  if (name == "needs_reboot") return KD_dev_needs_reboot(d, done_cb, a);
  if (name == "condition") return KD_dev_condition(d, done_cb, a);
  if (name == "loas") return KD_dev_loas(d, done_cb, a);
  if (name == "set_datetime") return KD_dev_set_datetime(d, done_cb, a);
  if (name == "loadid") return KD_dev_get_loadidentifier(d, done_cb, a);
  if (name == "credentials") return KD_dev_get_credentials(d, done_cb, a);
  if (name == "remove_card") return KD_dev_remove_card(d, done_cb, a);
  if (name == "reset_state") return KD_dev_reset_state(d, done_cb, a);
  if (name == "barcode") return KD_dev_read_barcode(d, done_cb, a);
  if (name == "cashdrawer") return KD_dev_cashdrawer_open(d, done_cb, a);
  if (name == "heartbeat") return KD_dev_heartbeat(d, done_cb, a);
  if (name == "signature") return KD_dev_signature(d, done_cb, a);
  if (name == "swipe") return KD_dev_nonfinancial_swipe(d, done_cb, a);
  if (name == "payment_start_cancel") return KD_dev_payment_start_cancel(d, done_cb, a);
  // Any argument but "full", including none, passes false.
  if (name == "load") return KD_dev_load(d, arg == "full", done_cb, a);
  if (name == "display") return KD_dev_display_string(d, arg.c_str(), done_cb, a);
  if (name == "message") return KD_dev_display_message(d, number(arg), done_cb, a);
  if (name == "print") return KD_dev_print(d, arg.data(), arg.size(), done_cb, a);
  if (name == "delay") return KD_dev_delay(d, number(arg), done_cb, a);
  if (name == "input") return KD_dev_input(d, number(arg), done_cb, a);
  if (name == "confirm") return KD_dev_confirm(d, arg.c_str(), "", 1, 0, done_cb, a);
  if (name == "language") {
    return KD_dev_set_language(d, KD_lang_from_string(arg.c_str()), false, done_cb, a);
  }
  if (name == "payment") {
    return KD_dev_payment_start(d, KD_TRANTYPE_PURCHASE, number(arg), false,
                                KD_INTERFACE_MSR | KD_INTERFACE_CONTACT |
                                    KD_INTERFACE_CONTACTLESS,
                                -1, done_cb, nullptr, nullptr, a);
  }
  if (name == "keyed") return KD_dev_keyed(d, KD_TRANTYPE_PURCHASE, number(arg), 0, done_cb, a);
  return KD_RESULT_PARAMNOTSUPPORTED;
}

// Starts operations until one is accepted, then returns to the loop and leaves the rest to
// done_cb. Operations refused at once are reported here and skipped. When none is left it closes
// the device.
void next_op(Run* run) {
  while (run->next < run->ops.size()) {
    // Advanced before the start, because done_cb finds the name of the finished operation at next
    // - 1.
    const std::string& op = run->ops[run->next++];
    // Only the first colon separates: "display:A:B" gives the name display and the argument "A:B".
    // Without a colon, substr(0, npos) takes the whole word as the name.
    const size_t colon = op.find(':');
    const std::string name = op.substr(0, colon);
    const std::string arg = colon == std::string::npos ? std::string() : op.substr(colon + 1);
    KD_result_t r = start(run, name, arg);
    if (r == KD_RESULT_SUCCESS) {
      K_event_timer_start(run->watchdog, run->timeout_ms);
      return;
    }
    if (r == KD_RESULT_PARAMNOTSUPPORTED) std::fprintf(stderr, "kdevctl: unknown operation %s\n",
                                                       name.c_str());
    print_outcome(op, r, nullptr);
  }
  run->closing = true;
  // 1 means that close_cb will follow, so the watchdog guards the wait. Otherwise no callback is
  // awaited and the loop is ended here.
  if (KD_close(run->dev, close_cb, run) == 1) {
    K_event_timer_start(run->watchdog, run->timeout_ms);
  } else {
    K_event_loop_finish(run->el);
  }
}

bool set_string(const char*, const char* value, void* arg) {
  *static_cast<std::string*>(arg) = value;
  return true;
}

// Collects the words as they are. Names are not checked until start is reached, when the device is
// already open.
bool add_op(const char* value, void* arg) {
  static_cast<Options*>(arg)->ops.emplace_back(value);
  return true;
}

// Destroys g, so the caller must return straight away and not use it again. The help text is freed
// here too.
int usage(K_getopt_t* g, const char* error) {
  if (error != nullptr) std::fprintf(stderr, "kdevctl: %s\n", error);
  char* help = K_getopt_help(g);
  std::fprintf(stderr, "usage: kdevctl --type TYPE --conn CONN --location LOCATION [OPERATION...]\n%s",
               help != nullptr ? help : "");
  std::free(help);
  K_getopt_destroy(g);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  std::string timeout;
  K_getopt_t* g = K_getopt_create(add_op, &opt);
  K_getopt_addstring(g, "type", 't', "device type (ingenico_rba ... xpi)", set_string, &opt.type);
  K_getopt_addstring(g, "conn", 'c', "connection type (HID, SERIAL, IP, TLS ...)", set_string,
                     &opt.conn);
  K_getopt_addstring(g, "location", 'l', "where the device is (for IP: host:port)", set_string,
                     &opt.location);
  K_getopt_addstring(g, "log", 0, "write the device's log lines to this file", set_string,
                     &opt.log_file);
  K_getopt_addstring(g, "timeout", 0, "milliseconds an operation may take (60000)", set_string,
                     &timeout);
  char err[256] = "";
  if (!K_getopt_parse(g, argc, argv, err, sizeof err)) return usage(g, err);
  // Text that is not a number becomes 0 and is refused by the check for a positive value below.
  if (!timeout.empty()) opt.timeout_ms = std::strtol(timeout.c_str(), nullptr, 10);
  const KD_dev_type_t type = KD_dev_type_from_string(opt.type.c_str());
  const KD_conn_type_t conn = KD_conn_from_string(opt.conn.c_str());
  if (type == 0) return usage(g, "unknown device type");
  if (conn == 0) return usage(g, "unknown connection type");
  if (opt.timeout_ms <= 0) return usage(g, "the timeout must be a positive number");
  K_getopt_destroy(g);

  Run run;
  run.el = K_event_loop_create(1);
  if (run.el == nullptr) {
    std::fprintf(stderr, "kdevctl: no event loop\n");
    return 1;
  }
  KD_init(run.el, "kdevctl");
  run.dev = KD_create(conn, type, opt.location.c_str(), nullptr, 0);
  if (run.dev == nullptr) {
    std::fprintf(stderr, "kdevctl: the device could not be created\n");
    KD_deinit();
    K_event_loop_destroy(run.el);
    return 1;
  }
  if (!opt.log_file.empty() &&
      !KD_dev_logging_enable_file(run.dev, opt.log_file.c_str(),
                                  KD_LOGLEVEL_ERROR | KD_LOGLEVEL_WARN | KD_LOGLEVEL_INFO |
                                      KD_LOGLEVEL_PARAMS)) {
    std::fprintf(stderr, "kdevctl: cannot write the log file %s\n", opt.log_file.c_str());
  }
  run.ops = opt.ops;
  run.timeout_ms = opt.timeout_ms;
  // The watchdog exists before KD_open, since done_cb stops it. It fires once per start, and
  // on_watchdog starts it again itself for the period after a cancel.
  run.watchdog = K_event_timer_add(run.el, on_watchdog, &run);
  K_event_timer_set_firecount(run.watchdog, 1);

  char open_err[256] = "";
  KD_result_t r = KD_open(run.dev, done_cb, &run, open_err, sizeof open_err);
  if (r == KD_RESULT_SUCCESS) {
    K_event_timer_start(run.watchdog, run.timeout_ms);
  } else {
    // An open refused at once never reaches done_cb, so its outcome is printed here, with the
    // library's error text as the one key.
    K_hash_dict_t* kv = K_hash_dict_create(1, 0);
    K_hash_dict_insert(kv, "error", open_err);
    print_outcome("open", r, kv);
    K_hash_dict_destroy(kv);
    run.status = 1;
    K_event_loop_finish(run.el);
  }
  // Always run the loop, so that the work the library queued on it ends there.
  K_event_loop_run(run.el);
  // Set before KD_destroy, which may still call back for pending work. done_cb and close_cb then
  // return before they touch the watchdog, which is removed next.
  run.finished = true;
  K_event_timer_remove(run.watchdog);
  KD_destroy(run.dev, nullptr, nullptr);
  KD_deinit();
  K_event_loop_destroy(run.el);
  return run.status;
}
