#pragma once
// A scripted device double: a driver installed on the device library's test hooks for one
// device type, whose operations answer from a script instead of a wire, and a recorder of the
// calls it got. The code under test drives it through the real KD_* API, so its flows, the
// framework's queue, completions and cancels all run as with a device.
//
// A script declares devices, each with its serial, capability word and LOA text, and per
// operation a queue of answers followed by a default: a result code with a key=value
// dictionary, delivered at once, after a delay, or held until KD_cancel. A device is found by
// the location it is created with (HID:<serial>); a device created without one is the first.
// Its connection is an in-memory endpoint of the simulated device harness, except for a device
// that connected in over the IP device server: that one talks lines with the terminal on its
// connection ("serial?" answered "SN=<serial>" or "NOSN" when the server identifies it,
// "open?" answered "OK" when it is opened, "ping?" answered "pong" at each heartbeat), so that a
// test can connect in as the terminal; its other operations answer from the script.
//
// install() and uninstall() are called with no device of the type alive; the rest may be called
// from any thread (the script's queues and the recorder have a lock of their own).

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kbase/status.h"
#include "kdevices/kd_enums.h"

namespace scripted {

// One answer of an operation.
struct Answer {
  KD_result_t result = KD_RESULT_SUCCESS;
  std::map<std::string, std::string> kv;
  int64_t delay_ms = 0;  // > 0: the answer comes this long after the call
  bool hold = false;     // the operation waits until it is canceled (CANCEL)
  // > 0: a canceled operation ends CANCEL this long after KD_cancel, not at once.
  int64_t cancel_delay_ms = 0;
  // Not empty: once the operation runs, the double asks the external selection callback to
  // choose among these AIDs (id, name), in order. The answer (KD_dev_update_extselect) is
  // recorded as a call "extselect_answer" with "id".
  std::vector<std::pair<std::string, std::string>> extselect;
  // Payment progress the operation reports through its status callback, in order, once it has
  // started and before it waits or answers.
  std::vector<KD_emvstatus_t> statuses;
};

// The script of one operation: `queue` answers the calls in order, then `fallback` answers
// every later call. `absent` leaves the driver's slot empty (the library answers
// FUNCNOTSUPPORTED without calling the double).
struct OpScript {
  std::vector<Answer> queue;
  Answer fallback;
  bool absent = false;
};

struct DeviceScript {
  std::string serial;  // also the HID location that selects it
  uint32_t caps = 0;
  std::string loa;
  // By operation name (see kOps in scripted_device.cc: "open", "info", "condition", "load",
  // "display_string", "payment_complete", ...). An operation not named answers SUCCESS; "info"
  // adds "serialnum" and "loas" adds "loa" unless its answer names them.
  std::map<std::string, OpScript> ops;
};

struct Script {
  KD_dev_type_t type = KD_DEV_TYPE_INGENICO_RBA;  // the device type the double stands in for
  std::vector<DeviceScript> devices;
  std::string record_path;  // each call is appended to this file as a JSON line; "" for none
};

// The script as INI text:
//
//   [script]
//   type = ingenico_rba             ; the default
//   record = /tmp/x/calls.jsonl     ; optional
//
//   [device SIM0001]                ; one section per device; the name is its serial
//   caps = EMV|MSR|CONFIRM          ; capability names (KD_CAP_ without the prefix) or a number
//   loa = <text>                    ; the "loa" that KD_dev_loas answers
//
//   [answer SIM0001 condition]      ; the default answer of an operation
//   result = SUCCESS                ; a KD_RESULT_ name (default SUCCESS)
//   delay_ms = 0                    ; or hold = yes: wait until canceled
//   emvstatus = 13,2                ; KD_emvstatus_t values reported before the answer
//   absent = no                     ; yes: the device lacks the operation
//   cancel_delay_ms = 0             ; a cancel ends the operation this much later
//   extselect = A0000000031010:VISA CREDIT|A0000000032010:VISA DEBIT  ; AIDs to choose from
//   error = flash failed            ; every other key goes into the answer's dictionary
//
//   [answer SIM0001 load 1]         ; queued answers, taken in the order of their numbers
//
// On failure the text names the section and key.
k::Status parse_script(std::string_view text, Script* out);
k::Status read_script_file(const std::string& path, Script* out);

// One call the double got. `args` holds what the call was given (texts shown or confirmed, the
// icc of payment_complete, the device's EMV record when it is loaded: "capks", "aids_contact",
// "aids_contactless" as ','-joined lists and "loadid"), exact; the record file masks card data
// as kdevctl prints it, but for "icc", which it writes through the TLV description (card data
// tags as lengths).
struct Call {
  std::string serial;
  std::string op;
  std::map<std::string, std::string> args;
};

// Makes the script's type a scripted device for every KD_create after it. The recorder starts
// empty.
void install(Script script);
// Gives the type its own driver back and frees the endpoints (call after the devices are gone).
void uninstall();

// The calls recorded so far, in order.
std::vector<Call> calls();
// The calls of one operation, in order.
std::vector<Call> calls_of(std::string_view op);

// Replaces the answers of `op` on the installed script's device `serial`: `queue` answers the
// next calls in order, then `fallback` every later one. False when the script has no such
// device.
bool set_answers(const std::string& serial, const std::string& op, std::vector<Answer> queue,
                 Answer fallback);

// The dictionaries of every answer of the installed script (queued and default, of every
// device and operation): what the double hands to the code under test.
std::vector<std::map<std::string, std::string>> answers();

// A record file's lines as calls; "" values where the file masked them are kept as written.
std::vector<Call> read_record_file(const std::string& path);

}  // namespace scripted
