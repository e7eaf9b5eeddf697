#pragma once
// kdevctl's operations as a library, so that one list of operation words runs the same way as
// the kdevctl command (a device over TCP or a pty, on the real clock) and in-process in a test
// (a device over the memory HID or BLE pair, on the virtual clock), printing the same lines.
//
// An operation word is NAME or NAME:ARGS. ARGS are split at ',' into the operation's arguments;
// an operation whose last argument is free text gives that argument the rest of the word, commas
// included. Each argument then reads the escapes \n \r \t \\ and \xNN (two hex digits), so that
// "\x2C" puts a comma into an argument that is not the last.
//
// Output, per step: "== <word>" ("open" and "close" for the steps around the operations),
// "result=<code name>", then the result's key=value lines sorted by key, card data and secrets
// written as "<N bytes>".

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kbase/event.h"
#include "kbase/status.h"
#include "kdevices/kd_dev.h"
#include "kdevices/kd_load.h"

namespace kdevctl {

// How an operation reads its arguments: one letter per argument.
//   't' text (up to the next ','), 'n' an unsigned decimal number, 'r' the rest (last only).
struct OpSpec {
  const char* name;
  const char* args;   // the letters; "" takes no argument
  unsigned required;  // arguments that must be given; the others are "" or 0
  KD_result_t (*start)(KD_dev_t* dev, const std::vector<std::string>& args, KD_op_cb_t cb,
                       void* arg);
  bool secret = false;  // its arguments are keys: the word is printed without them
};

struct Op {
  std::string word;  // as given (a secret operation's name only): printed after "== "
  const OpSpec* spec = nullptr;
  std::vector<std::string> args;  // one per letter of spec->args, escapes read
};

// Reads the escapes of one argument.
k::Status unescape(std::string_view text, std::string* out);
// Reads one operation word.
k::Status parse_op(std::string_view word, Op* out);
// Whether a result key holds card data or a secret (printed as "<N bytes>").
bool masked_key(std::string_view key);
// The operations kdevctl knows, ended by a row with a null name.
extern const OpSpec kOps[];

// The command line.
struct Options {
  std::string type;
  std::string conn;
  std::string location;
  std::string log_file;      // --log: errors, warnings, info and parameters
  std::string log_all_file;  // --log-all: every device log level
  std::string load_file;     // --load: an EMV configuration INI for the device
  bool tls_insecure = false;  // --tls-insecure: a TLS device's certificate is not checked
  long timeout_ms = 60000;
  int ipserver_port = 0;  // --ipserver: the IP device server's port; 0: none
  std::vector<Op> ops;
};
// Reads argv (argv[0] is the program); on failure the text says why.
k::Status parse_command_line(int argc, char** argv, Options* out);
std::string usage();

// Reads an EMV configuration record written as INI into `load` (which the caller made):
//   [global]               fields of the global table
//   [contact ID] [cless ID] fields of a RID's (10 characters) or an AID's table of that interface
//   [capk RID INDEX]       modulus=, exponent=, checksum= of a CA public key
//   [config]               configuration values
// Field keys are the KD_LOAD_FIELD_ and KD_LOAD_CONFIG_ names without their prefix, in lower
// case (loadid, pinbypass_allowed, tip_options ...). ';' and '#' start comment lines. An unknown
// section or key, a refused identifier or a line that is neither fails with "line N: ...".
k::Status read_load_ini(std::string_view text, KD_load_t* load);
// The same from a file, into a new record (the caller destroys it).
k::Status read_load_file(const std::string& path, KD_load_t** out);

// One run: open the device, each operation in turn, close. Lives on the device's loop; every
// call and callback is on that loop's thread. An operation that does not end within
// `timeout_ms` is cancelled; one that does not end then either is abandoned (status 1).
class Session {
 public:
  using Sink = std::function<void(std::string_view lines)>;
  Session(K_event_loop_t* el, KD_dev_t* dev, std::vector<Op> ops, long timeout_ms, Sink out);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Starts the open. `on_end` is called once when the run has ended (or failed to start).
  void start(std::function<void()> on_end);
  bool ended() const { return ended_; }
  // 0 when the device opened and every operation ran; 1 otherwise.
  int status() const { return status_; }

 private:
  static void on_step_done(KD_result_t result, K_hash_dict_t* kv, void* arg);
  static void on_closed(KD_result_t result, K_hash_dict_t* kv, void* arg);
  static void on_watchdog(K_event_loop_t* el, int type, K_io_t* io, void* arg);
  void print(const std::string& word, KD_result_t result, const K_hash_dict_t* kv);
  void next();
  void end();

  K_event_loop_t* el_;
  KD_dev_t* dev_;
  std::vector<Op> ops_;
  long timeout_ms_;
  Sink out_;
  std::function<void()> on_end_;
  K_event_timer_t* watchdog_ = nullptr;
  int watchdog_fired_ = 0;
  size_t next_ = 0;
  bool opened_ = false;
  bool closing_ = false;
  bool ended_ = false;
  int status_ = 0;
};

// Runs `ops` on `dev` (made by KD_create on the virtual-clock loop `el`, not yet open), driving
// the loop a millisecond at a time until the run has ended, then destroys `dev`; answers what
// the command would have printed.
std::string run_in_process(K_event_loop_t* el, KD_dev_t* dev, const std::vector<Op>& ops,
                           long timeout_ms = 60000);

}  // namespace kdevctl
