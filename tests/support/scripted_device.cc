// The scripted device double: its slots, the answers' machine, the recorder and the INI script.

#include "scripted_device.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/endpoint.h"
#include "core/dev/device.h"
#include "core/dev/test_driver.h"
#include "core/ops/op.h"
#include "kbase/buf.h"
#include "kbase/hash_dict.h"
#include "kbase/ini.h"
#include "kbase/list.h"
#include "kbase/state_machine.h"
#include "kdevices/kd_load.h"
#include "kdevices/kd_messaging.h"
#include "ktlv/tlv.h"
#include "tools/kdevctl/ops.h"

namespace scripted {
namespace {

using Args = std::map<std::string, std::string>;

// The one state that the slots, the driver's create and the test's own functions share, read and
// written under `mu`. A device keeps no pointer into the script but an index, and looks its
// section up at each call; so the devices of a script must be gone before install() or uninstall()
// replaces it. The counts in `used` stand beside the script, so whoever replaces a queue has to
// reset its count too.
struct State {
  std::mutex mu;
  KD_dev_type_t type = 0;
  Script script;
  std::map<std::string, size_t> used;  // per "<serial> <op>": queued answers taken
  std::vector<Call> calls;
};
State g;

// What a device of the double keeps (dev->drv).
struct DevRec {
  size_t index = 0;  // into g.script.devices
  std::unique_ptr<devsim::MemoryEndpoint> ep;
  Answer pending;                // the answer a delayed or held operation delivers
  bool extselect_asked = false;  // the pending answer's selection was handed over
  std::string extselect_seen;    // the last selection answer recorded
  bool cancel_delaying = false;  // a cancel's delay runs
};

// Null until create() has attached a record to the device; make_connection tests for that, the
// slots rely on it.
DevRec* rec(KD_dev_t* dev) { return static_cast<DevRec*>(dev->drv); }

// Keys the record file writes as lengths besides kdevctl's card data: key material.
constexpr const char* kSecretArgs[] = {"pin_key", "mac_key", "data_key", "package", "key"};

// Applies to the record file alone: calls() hands a test the arguments as they were passed, so
// that it can compare them.
bool masked(const std::string& key) {
  if (kdevctl::masked_key(key)) return true;
  for (const char* k : kSecretArgs)
    if (key == k) return true;
  return false;
}

// Keeps the length, which a test can still check: a value of 16 characters is written as "<16
// bytes>".
std::string hidden(const std::string& v) { return "<" + std::to_string(v.size()) + " bytes>"; }

// Chip data as the TLV description writes it, card data as lengths and the entries joined by
// "; "; hidden whole when it is not TLV.
std::string described_icc(const std::string& v) {
  // A null set means the value did not parse as TLV. It is then hidden as a whole, since nothing
  // tells which part of it is card data.
  K_hash_dict_t* set = K_tlv_parse_tlv(v.c_str(), nullptr, 0);
  if (set == nullptr) return hidden(v);
  K_buf_t* buf = K_buf_create(256);
  const bool ok = K_tlv_describe(set, buf);
  // Copied out with its length before the buffer is destroyed, as the text is still edited and
  // returned below.
  std::string text(reinterpret_cast<const char*>(K_buf_data(buf)), K_buf_len(buf));
  K_buf_destroy(buf);
  K_hash_dict_destroy(set);
  if (!ok) return hidden(v);
  // Keeps the description on one line of text. The replacement holds no line feed, so the search
  // comes to an end; "a\nb" becomes "a; b".
  for (size_t at; (at = text.find('\n')) != std::string::npos;) text.replace(at, 1, "; ");
  return text;
}

// Appends one JSON object on a line of its own, which read_record_file takes apart again. The
// stream is a temporary: it is closed, and with that flushed, at the end of the statement, so
// another process can read the line while this one still runs. Callers hold the lock, which keeps
// lines of two threads apart.
void append_record(const std::string& path, const Call& c) {
  nlohmann::json args = nlohmann::json::object();
  for (const auto& [k, v] : c.args)
    args[k] = k == "icc" ? described_icc(v) : masked(k) ? hidden(v) : v;
  const nlohmann::json line = {{"serial", c.serial}, {"op", c.op}, {"args", args}};
  std::ofstream(path, std::ios::app) << line.dump() << "\n";
}

// Needs g.mu held by the caller. The file is written first because the call is moved into the list
// afterwards.
void record_locked(KD_dev_t* dev, const char* op, Args args) {
  Call call{g.script.devices[rec(dev)->index].serial, op, std::move(args)};
  if (!g.script.record_path.empty()) append_record(g.script.record_path, call);
  g.calls.push_back(std::move(call));
}

// For what is recorded outside take_answer, which holds the lock already; calling this from there
// would lock the same mutex twice.
void record(KD_dev_t* dev, const char* op, Args args) {
  std::lock_guard<std::mutex> lock(g.mu);
  record_locked(dev, op, std::move(args));
}

// Records the call and picks its answer (lock held inside).
Answer take_answer(KD_dev_t* dev, const char* op, Args args) {
  // One lock spans the recording and the choice, so that the order of the recorded calls is the
  // order in which the answers were taken.
  std::lock_guard<std::mutex> lock(g.mu);
  const DeviceScript& ds = g.script.devices[rec(dev)->index];
  record_locked(dev, op, std::move(args));
  Answer a;
  if (auto it = ds.ops.find(op); it != ds.ops.end()) {
    // Counts the queued answers already used up; after them the fallback answers each call. With
    // two queued, the first call takes queue[0], the second queue[1], and the third finds 2 < 2
    // false and takes the fallback. An operation without a script entry keeps the default Answer
    // built above.
    size_t& used = g.used[ds.serial + " " + op];
    a = used < it->second.queue.size() ? it->second.queue[used++] : it->second.fallback;
  }
  // A script need not repeat the serial number or the LOA in its answers: the device section's
  // values fill in, and a key the answer sets itself wins, even when it is empty.
  if (std::string_view(op) == "info" && !a.kv.contains("serialnum")) a.kv["serialnum"] = ds.serial;
  if (std::string_view(op) == "loas" && !a.kv.contains("loa")) a.kv["loa"] = ds.loa;
  return a;
}

// Hands the answer's AIDs to the external selection callback.
void ask_selection(KD_dev_t* dev, const Answer& a) {
  // The choices map each id to the name shown for it. The dictionary is made for this one call and
  // destroyed here.
  K_hash_dict_t* choices = K_hash_dict_create(a.extselect.size(), 0);
  for (const auto& [id, name] : a.extselect) K_hash_dict_insert(choices, id.c_str(), name.c_str());
  KD_extselect_update(dev, KD_EXTSELECT_AID, choices);
  K_hash_dict_destroy(choices);
}

// Shared by the immediate answer and the delayed one. It goes by C strings, so a value ends at its
// first zero byte.
void fill_result(KD_dev_t* dev, const Answer& a) {
  for (const auto& [k, v] : a.kv) K_hash_dict_insert(dev->result, k.c_str(), v.c_str());
}

// The status reports go out once the framework has installed the operation's callbacks, which
// it does after the slot returned.
K_state_machine_status_t status_state(void* arg, uint64_t*) {
  auto* dev = static_cast<KD_dev_t*>(arg);
  // Sent in the script's order and all in this one step; then the machine goes on to the answer
  // state, which does the waiting.
  for (KD_emvstatus_t s : rec(dev)->pending.statuses) KD_emvstatus_update(dev, s);
  return K_STATE_MACHINE_NEXT;
}

// Delivers the pending answer. The state is run again after each wait, so everything before the
// final delivery has to bear repetition: the selection is asked once by flag, its answer is
// recorded once by comparison, and the delay is asked for anew until it has run out.
K_state_machine_status_t answer_state(void* arg, uint64_t*) {
  auto* dev = static_cast<KD_dev_t*>(arg);
  DevRec* r = rec(dev);
  const Answer& a = r->pending;
  if (!a.extselect.empty() && !r->extselect_asked) {
    // Asked from the delay's timer, as a driver asks from a read: outside the library's locks.
    if (KD_op_delay(dev, 1)) return K_STATE_MACHINE_WAIT;
    // Set before the callback is called, so that a run of this state from within the callback does
    // not ask a second time.
    r->extselect_asked = true;
    ask_selection(dev, a);
  }
  // The state may run several times with the same answer in place; comparing it with the one last
  // recorded keeps it to a single record.
  if (!dev->extselect_answer.empty() && dev->extselect_answer != r->extselect_seen) {
    r->extselect_seen = dev->extselect_answer;
    record(dev, "extselect_answer", {{"id", r->extselect_seen}});
  }
  // `hold` is tested first, so a held answer starts no delay: nothing in this machine ends its
  // wait but a cancel or another end from outside.
  if (a.hold || KD_op_delay(dev, static_cast<uint64_t>(a.delay_ms))) return K_STATE_MACHINE_WAIT;
  fill_result(dev, a);
  // The slot itself returned success when it started the machine, so the scripted result reaches
  // the caller through result_code. A result other than success also ends the machine as an error.
  dev->result_code = a.result;
  return a.result == KD_RESULT_SUCCESS ? K_STATE_MACHINE_DONE : K_STATE_MACHINE_ERROR;
}

// A cancel ends the wait; the framework has set the result. A delay left running would make
// the next delayed answer wait for a timer that never comes.
// With a cancel delay the cancel's end waits for it first.
K_state_machine_status_t answer_cleanup(void* arg, int reason, uint64_t*) {
  // Runs again after each wait of the cancel's own delay. Other reasons, and a cancel without a
  // delay, go straight to the reset at the end.
  auto* dev = static_cast<KD_dev_t*>(arg);
  DevRec* r = rec(dev);
  const int64_t ms = r->pending.cancel_delay_ms;
  if (reason == K_STATE_MACHINE_REASON_CANCEL && ms > 0) {
    // The first pass stops the answer's delay, which may still run, and lets the cancel's begin;
    // the flag keeps later passes from restarting it. With delay_ms 5000 and cancel_delay_ms 200,
    // a cancel after 1000 ms ends the operation at about 1200 ms.
    if (!r->cancel_delaying) {
      KD_op_delay_reset(dev);
      r->cancel_delaying = true;
    }
    if (KD_op_delay(dev, static_cast<uint64_t>(ms))) return K_STATE_MACHINE_WAIT;
    r->cancel_delaying = false;
  }
  KD_op_delay_reset(dev);
  return K_STATE_MACHINE_DONE;
}

// The slot's answer: at once, or a machine that waits for the delay or the cancel.
KD_result_t run(KD_dev_t* dev, const char* op, Args args = {}) {
  // Takes and records the answer before anything else, so a call counts as made even when its
  // answer is still held back.
  Answer a = take_answer(dev, op, std::move(args));
  // Nothing to wait for and nothing to report later: the result is complete when the slot returns,
  // and no machine is made. A status list or a selection needs the machine even with no delay,
  // because both go through callbacks that are not installed yet.
  if (a.delay_ms <= 0 && !a.hold && a.extselect.empty() && a.statuses.empty()) {
    fill_result(dev, a);
    return a.result;
  }
  KD_op_delay_reset(dev);
  DevRec* r = rec(dev);
  // Moved into the device's record, as the machine reads it long after this call has returned. The
  // two flags belong to the pending answer and start over with it.
  r->pending = std::move(a);
  r->extselect_asked = false;
  r->cancel_delaying = false;
  K_state_machine_t* sm = K_state_machine_create(0, op, 0);
  K_state_machine_cleanup_t* cleanup = K_state_machine_cleanup_create(0, "scripted cleanup", 0);
  K_state_machine_cleanup_insert_state(cleanup, 1, 0, "end wait", answer_cleanup, nullptr, 0);
  K_state_machine_insert_state(sm, 1, 0, "scripted status", status_state, nullptr, 0);
  // Only this state carries the cleanup, since the status state before it does not wait.
  K_state_machine_insert_state(sm, 2, 0, "scripted answer", answer_state, cleanup, 0);
  K_state_machine_cleanup_destroy(cleanup);
  // From here on the machine carries the operation; the success returned means that it was
  // started, not what it will answer.
  dev->sm = sm;
  return KD_RESULT_SUCCESS;
}

// Slots may be handed null strings; they are recorded as "", because a std::string must not be
// built from a null pointer.
std::string str(const char* s) { return s != nullptr ? s : ""; }
std::string num(uint64_t v) { return std::to_string(v); }

// Consumes the list: it is destroyed here, so callers pass a fresh one. The text so far comes in
// as `out` and is continued, which lets a caller join several lists. With `out` "R1:01", prefix
// "R2:" and the items 02 and 03 it returns "R1:01,R2:02,R2:03".
std::string join(K_str_list_t* list, const std::string& prefix, std::string out) {
  for (size_t i = 0; i < K_str_list_count(list); ++i) {
    if (!out.empty()) out += ',';
    out += prefix + K_str_list_get_nth(list, i);
  }
  K_str_list_destroy(list);
  return out;
}

// The EMV record the device holds, as lists: what a load writes into it.
Args load_args(const KD_load_t* load, bool full) {
  // Reads the load back through its own queries, so a test can check what a device would have been
  // given. Keys and applications are listed by separate RID lists, as a RID may have one without
  // the other.
  Args a{{"full", full ? "1" : "0"}};
  std::string capks, contact, contactless;
  K_str_list_t* rids = KD_load_capks_rids(load);
  for (size_t i = 0; i < K_str_list_count(rids); ++i) {
    const char* rid = K_str_list_get_nth(rids, i);
    // A key index is only unique within its RID, so each is written with it: indexes 01 and 02 of
    // RID R1 become "R1:01,R1:02".
    capks = join(KD_loaddata_capk_key_indexes(load, rid), std::string(rid) + ":", capks);
  }
  K_str_list_destroy(rids);
  rids = KD_load_get_rids(load);
  for (size_t i = 0; i < K_str_list_count(rids); ++i) {
    // The RID points into the list, which is why the list is destroyed only after the loop. The
    // AIDs need no prefix: an AID starts with its RID.
    const char* rid = K_str_list_get_nth(rids, i);
    contact = join(KD_load_get_aids(load, rid, KD_LOAD_IFACE_CONTACT), "", contact);
    contactless = join(KD_load_get_aids(load, rid, KD_LOAD_IFACE_CONTACTLESS), "", contactless);
  }
  K_str_list_destroy(rids);
  a["capks"] = capks;
  a["aids_contact"] = contact;
  a["aids_contactless"] = contactless;
  a["loadid"] = str(KD_load_get_emvfield(load, "", KD_LOAD_FIELD_LOADID, false));
  return a;
}

// ---- the IP client's lines ----
// A device that connected in over the IP device server talks lines on its connection: the
// server's identification writes "serial?" and takes "SN=<serial>" (or "NOSN"), an open of the
// connected device writes "open?" and takes "OK", a heartbeat writes "ping?" and takes "pong".
// Anything else ends the step DEVICE_ERROR; no line within kLineWaitMs ends it by the framework's
// operation timer.

constexpr int64_t kLineWaitMs = 10000;

// Puts the offending line into the result, so that a failed test shows what the terminal said.
KD_result_t line_failure(KD_dev_t* dev, const std::string& line) {
  K_hash_dict_insert(dev->result, "error", ("device answered " + line).c_str());
  return KD_RESULT_DEVICE_ERROR;
}

// "NOSN" is a valid answer that leaves the serial number unset. "SN=" with nothing after it has
// size 3 and is refused, so that an empty serial number is not taken for a real one.
KD_result_t on_serial_line(KD_dev_t* dev, const std::string& line) {
  if (line == "NOSN") return KD_RESULT_SUCCESS;
  if (line.rfind("SN=", 0) != 0 || line.size() == 3) return line_failure(dev, line);
  K_hash_dict_insert(dev->result, "serialnum", line.c_str() + 3);
  K_hash_dict_insert(dev->info, "serialnum", line.c_str() + 3);
  return KD_RESULT_SUCCESS;
}

// Takes the expected line as a template argument, so that each instance is a plain function that
// fits LineHandler without carrying state. The whole line must match, case included: "ok" fails
// where "OK" is expected.
template <const char* Expected>
KD_result_t on_fixed_line(KD_dev_t* dev, const std::string& line) {
  return line == Expected ? KD_result_t{KD_RESULT_SUCCESS} : line_failure(dev, line);
}

using LineHandler = KD_result_t (*)(KD_dev_t* dev, const std::string& line);

// Takes one line off the device's read buffer, if a complete one is there, and lets the handler
// judge it. Without a line feed nothing is consumed, and the next run scans the buffer from its
// start again.
template <LineHandler Handler>
K_state_machine_status_t await_line(void* arg, uint64_t*) {
  auto* dev = static_cast<KD_dev_t*>(arg);
  const uint8_t* bytes = K_buf_data(dev->read_parser);
  const size_t len = K_buf_len(dev->read_parser);
  for (size_t i = 0; i < len; ++i) {
    if (bytes[i] != '\n') continue;
    // Copied before the bytes are dropped from the buffer, and rid of a carriage return before the
    // line feed. With "SN=12\r\nOK\n" buffered, the line feed is at 6, the line becomes "SN=12", 7
    // bytes are dropped, and "OK\n" stays for the next question.
    std::string line(reinterpret_cast<const char*>(bytes), i);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    K_buf_drop(dev->read_parser, i + 1);
    // Stopped before the handler's result is set, or the timer could still end a step that already
    // has its answer.
    K_event_timer_stop(dev->op_timer);
    dev->result_code = Handler(dev, line);
    return dev->result_code == KD_RESULT_SUCCESS ? K_STATE_MACHINE_DONE : K_STATE_MACHINE_ERROR;
  }
  return K_STATE_MACHINE_WAIT;
}

// Starts a step that ends with the terminal's next line. The machine is in place before the
// question is written, so the answer finds it waiting, and the timer bounds the wait for a
// terminal that stays silent.
template <LineHandler Handler>
KD_result_t ask_line(KD_dev_t* dev, const char* question) {
  K_state_machine_t* sm = K_state_machine_create(0, question, 0);
  K_state_machine_insert_state(sm, 1, 0, "await line", await_line<Handler>, nullptr, 0);
  dev->sm = sm;
  const std::string q = std::string(question) + "\n";
  KD_dev_add_write(dev, q.data(), q.size(), nullptr);
  K_event_timer_start(dev->op_timer, kLineWaitMs);
  return KD_RESULT_SUCCESS;
}

// Named arrays because a template argument cannot be a string literal: it has to point to an
// object with linkage.
constexpr char kOkLine[] = "OK";
constexpr char kPongLine[] = "pong";

// The open of a device that connected in: recorded and scripted like any open; an open the
// script lets succeed asks the terminal.
KD_result_t open_slot(KD_dev_t* dev) {
  if (dev->conn_type != KD_CONN_IPCLIENT) return run(dev, "open");
  // Only the scripted result decides here: a failure is delivered at once with its keys and
  // nothing is sent, while on success the outcome is left to the terminal's own line.
  const Answer a = take_answer(dev, "open", {});
  if (a.result != KD_RESULT_SUCCESS) {
    fill_result(dev, a);
    return a.result;
  }
  return ask_line<on_fixed_line<kOkLine>>(dev, "open?");
}

// ---- the slots ----

#define SCRIPTED_SIMPLE(op) [](KD_dev_t* d) { return run(d, op); }

// Ties an operation's name, as written in [answer SERIAL OP], to the code that sets its driver
// slots. The lambdas capture nothing, which is what lets them be stored as plain function
// pointers.
struct SlotDef {
  const char* op;
  void (*fill)(KD_driver_slots_t& s);
};

// The one table of operations: known_op accepts the names in it and create() fills the slots from
// it, so an operation added here can be scripted at once. The names are also the ones recorded in
// the calls.
const SlotDef kOps[] = {
    {"open",
     [](KD_driver_slots_t& s) {
       // The three slots go together: an "open" scripted as absent leaves out the identification
       // and the heartbeat too.
       s.open = open_slot;
       s.open_ipclient = [](KD_dev_t* d) { return ask_line<on_serial_line>(d, "serial?"); };
       s.heartbeat = [](KD_dev_t* d) { return ask_line<on_fixed_line<kPongLine>>(d, "ping?"); };
     }},
    {"info", [](KD_driver_slots_t& s) { s.info = SCRIPTED_SIMPLE("info"); }},
    {"condition", [](KD_driver_slots_t& s) { s.condition = SCRIPTED_SIMPLE("condition"); }},
    {"loas", [](KD_driver_slots_t& s) { s.loas = SCRIPTED_SIMPLE("loas"); }},
    {"get_loadid", [](KD_driver_slots_t& s) { s.get_loadid = SCRIPTED_SIMPLE("get_loadid"); }},
    {"get_credentials",
     [](KD_driver_slots_t& s) { s.get_credentials = SCRIPTED_SIMPLE("get_credentials"); }},
    {"remove_card", [](KD_driver_slots_t& s) { s.remove_card = SCRIPTED_SIMPLE("remove_card"); }},
    {"reset_state", [](KD_driver_slots_t& s) { s.reset_state = SCRIPTED_SIMPLE("reset_state"); }},
    {"reboot", [](KD_driver_slots_t& s) { s.reboot = SCRIPTED_SIMPLE("reboot"); }},
    {"read_barcode",
     [](KD_driver_slots_t& s) { s.read_barcode = SCRIPTED_SIMPLE("read_barcode"); }},
    {"cashdrawer_open",
     [](KD_driver_slots_t& s) { s.cashdrawer_open = SCRIPTED_SIMPLE("cashdrawer_open"); }},
    {"signature", [](KD_driver_slots_t& s) { s.signature = SCRIPTED_SIMPLE("signature"); }},
    {"nonfinancial_swipe",
     [](KD_driver_slots_t& s) { s.nonfinancial_swipe = SCRIPTED_SIMPLE("nonfinancial_swipe"); }},
    {"payment_start_cancel",
     [](KD_driver_slots_t& s) {
       s.payment_start_cancel = SCRIPTED_SIMPLE("payment_start_cancel");
     }},
    {"set_datetime",
     [](KD_driver_slots_t& s) {
       s.set_datetime = [](KD_dev_t* d, int64_t t) {
         return run(d, "set_datetime", {{"host_time", std::to_string(t)}});
       };
     }},
    {"load",
     [](KD_driver_slots_t& s) {
       // The arguments are gathered before run() takes the lock, from the load the device holds at
       // this moment.
       s.load = [](KD_dev_t* d, bool full) { return run(d, "load", load_args(d->load, full)); };
     }},
    {"print",
     [](KD_driver_slots_t& s) {
       s.print = [](KD_dev_t* d, const uint8_t* data, size_t len) {
         // Built with its length, as print data may contain zero bytes.
         return run(d, "print", {{"data", std::string(reinterpret_cast<const char*>(data), len)}});
       };
     }},
    {"display_string",
     [](KD_driver_slots_t& s) {
       s.display_string = [](KD_dev_t* d, const char* text) {
         return run(d, "display_string", {{"text", str(text)}});
       };
     }},
    {"display_approval",
     [](KD_driver_slots_t& s) {
       s.display_approval = [](KD_dev_t* d, KD_cardtype_t type) {
         return run(d, "display_approval", {{"cardtype", num(type)}});
       };
     }},
    {"confirm",
     [](KD_driver_slots_t& s) {
       s.confirm = [](KD_dev_t* d, const char* message, const char* long_message,
                      KD_trantype_t trantype, uint64_t amount) {
         return run(d, "confirm",
                    {{"message", str(message)},
                     {"long_message", str(long_message)},
                     {"trantype", num(trantype)},
                     {"amount", num(amount)}});
       };
     }},
    {"payment_begin",
     [](KD_driver_slots_t& s) {
       s.payment_begin = [](KD_dev_t* d, KD_trantype_t trantype, uint64_t amount,
                            KD_interface_t interfaces) {
         return run(d, "payment_begin",
                    {{"trantype", num(trantype)},
                     {"amount", num(amount)},
                     {"interfaces", num(interfaces)}});
       };
     }},
    {"payment_start",
     [](KD_driver_slots_t& s) {
       s.payment_start = [](KD_dev_t* d, KD_trantype_t trantype, uint64_t amount, bool quick_remove,
                            KD_interface_t interfaces, int64_t timeout_ms) {
         return run(d, "payment_start",
                    {{"trantype", num(trantype)},
                     {"amount", num(amount)},
                     {"quick_remove", quick_remove ? "1" : "0"},
                     {"interfaces", num(interfaces)},
                     {"timeout_ms", std::to_string(timeout_ms)}});
       };
     }},
    {"payment_continue",
     [](KD_driver_slots_t& s) {
       s.payment_continue = [](KD_dev_t* d, uint64_t amount, bool isdebit) {
         return run(d, "payment_continue",
                    {{"amount", num(amount)}, {"isdebit", isdebit ? "1" : "0"}});
       };
     }},
    {"payment_complete",
     [](KD_driver_slots_t& s) {
       s.payment_complete = [](KD_dev_t* d, const char* icc, bool no_host) {
         return run(d, "payment_complete", {{"icc", str(icc)}, {"no_host", no_host ? "1" : "0"}});
       };
     }},
    {"cardclass",
     [](KD_driver_slots_t& s) {
       s.cardclass = [](KD_dev_t* d, KD_cardclass_t classes) {
         return run(d, "cardclass", {{"classes", num(classes)}});
       };
     }},
    {"select_list",
     [](KD_driver_slots_t& s) {
       s.select_list = [](KD_dev_t* d, const char* title, const K_str_list_t* items) {
         std::string joined;
         for (size_t i = 0; i < K_str_list_count(items); ++i)
           joined += (i ? "|" : "") + str(K_str_list_get_nth(items, i));
         return run(d, "select_list", {{"title", str(title)}, {"items", joined}});
       };
     }},
    // Beside a running operation: answered at once, never delayed.
    {"update_pole",
     [](KD_driver_slots_t& s) {
       s.update_pole = [](KD_dev_t* d, const char* text) {
         // Touches neither the device's result nor its machine, which belong to the operation
         // running beside it. Only the result code of the scripted answer counts here.
         return take_answer(d, "update_pole", {{"text", str(text)}}).result;
       };
     }},
    {"keyed",
     [](KD_driver_slots_t& s) {
       s.keyed = [](KD_dev_t* d, KD_trantype_t trantype, uint64_t amount, KD_keyedverify_t verify) {
         return run(
             d, "keyed",
             {{"trantype", num(trantype)}, {"amount", num(amount)}, {"verify", num(verify)}});
       };
     }},
    {"input",
     [](KD_driver_slots_t& s) {
       s.input = [](KD_dev_t* d, KD_inputtype_t type) {
         return run(d, "input", {{"type", num(type)}});
       };
     }},
    {"select_amount",
     [](KD_driver_slots_t& s) {
       s.select_amount = [](KD_dev_t* d, KD_amount_type_t type, KD_trantype_t trantype,
                            uint64_t amount, const K_u64_list_t* amounts, bool allow_other) {
         std::string offered;
         uint64_t v = 0;
         // The amounts offered are joined as "100|200|300"; one the list does not hand out is left
         // out.
         for (size_t i = 0; i < K_u64_list_count(amounts); ++i)
           if (K_u64_list_get_nth(amounts, i, &v)) offered += (i ? "|" : "") + num(v);
         return run(d, "select_amount",
                    {{"type", num(type)},
                     {"trantype", num(trantype)},
                     {"amount", num(amount)},
                     {"amounts", offered},
                     {"allow_other", allow_other ? "1" : "0"}});
       };
     }},
    {"pin",
     [](KD_driver_slots_t& s) {
       s.pin = [](KD_dev_t* d, const char* account, KD_pin_type_t type) {
         return run(d, "pin", {{"account", str(account)}, {"type", num(type)}});
       };
     }},
    {"upload_file",
     [](KD_driver_slots_t& s) {
       s.upload_file = [](KD_dev_t* d, const uint8_t*, size_t len, const char* name) {
         // Records how long the file is and its name, not its contents.
         return run(d, "upload_file", {{"length", num(len)}, {"name", str(name)}});
       };
     }},
    {"ms_key_load",
     [](KD_driver_slots_t& s) {
       s.ms_key_load = [](KD_dev_t* d, const char* pin_key, const char* mac_key,
                          const char* data_key) {
         return run(
             d, "ms_key_load",
             {{"pin_key", str(pin_key)}, {"mac_key", str(mac_key)}, {"data_key", str(data_key)}});
       };
     }},
    {"mac_generate",
     [](KD_driver_slots_t& s) {
       s.mac_generate = [](KD_dev_t* d, const char* key, const char* macdata, bool enhanced) {
         return run(
             d, "mac_generate",
             {{"key", str(key)}, {"macdata", str(macdata)}, {"enhanced", enhanced ? "1" : "0"}});
       };
     }},
    {"mac_verify",
     [](KD_driver_slots_t& s) {
       s.mac_verify = [](KD_dev_t* d, const char* key, const char* macdata, const char* mac) {
         return run(d, "mac_verify",
                    {{"key", str(key)}, {"macdata", str(macdata)}, {"mac", str(mac)}});
       };
     }},
    {"e2e_load",
     [](KD_driver_slots_t& s) {
       s.e2e_load = [](KD_dev_t* d, const char* package, bool reload) {
         return run(d, "e2e_load", {{"package", str(package)}, {"reload", reload ? "1" : "0"}});
       };
     }},
};
#undef SCRIPTED_SIMPLE

// Names match exactly, case included, unlike the section kinds and reserved keys of the script.
bool known_op(std::string_view op) {
  for (const SlotDef& def : kOps)
    if (op == def.op) return true;
  return false;
}

// The connection of every open: an in-memory pair whose device end sends nothing.
K_io_t* make_connection(KD_dev_t* dev, void*, char* errbuf, size_t errlen) {
  // Without a record the device is not one of the double's, and without an event loop the endpoint
  // has nothing to run on. Either way the open fails with a message in errbuf and a null
  // connection.
  DevRec* r = rec(dev);
  if (r == nullptr || dev->el == nullptr) {
    std::snprintf(errbuf, errlen, "Failed to connect via USB HID: no scripted device");
    return nullptr;
  }
  std::unique_ptr<devsim::MemoryEndpoint> ep;
  if (k::Status s = devsim::MemoryEndpoint::create(dev->el, nullptr, &ep); !s.ok()) {
    std::snprintf(errbuf, errlen, "%s", s.message().c_str());
    return nullptr;
  }
  // The library gets one end of the pair; the endpoint itself stays in the device's record, so it
  // lives until the next open or the device's destruction.
  K_io_t* io = ep->take_device_side();
  r->ep = std::move(ep);  // an earlier open's endpoint goes
  return io;
}

// Claims a device for the script: 1 when a scripted device stands for it, 0 when there is none. An
// empty location takes the first device; otherwise the location has to be a scripted serial
// number, compared without regard to case.
int create(KD_dev_t* dev) {
  size_t index = 0;
  {
    std::lock_guard<std::mutex> lock(g.mu);
    const std::vector<DeviceScript>& devs = g.script.devices;
    if (devs.empty()) return 0;
    if (!dev->location.empty()) {
      // One past the end stands for "not found" until a serial number matches.
      index = devs.size();
      for (size_t i = 0; i < devs.size(); ++i)
        if (strcasecmp(devs[i].serial.c_str(), dev->location.c_str()) == 0) index = i;
      if (index == devs.size()) return 0;
    }
    KD_driver_slots_t& s = dev->slots;
    // Looked up at each call, under a lock of its own. That is no second locking of the mutex held
    // here, since the lambda runs only when the library calls the slot later.
    s.caps = [](KD_dev_t* d) -> uint32_t {
      std::lock_guard<std::mutex> lock(g.mu);
      return g.script.devices[rec(d)->index].caps;
    };
    for (const SlotDef& def : kOps) {
      // An operation marked absent keeps its slot as it was, so the library sees a driver without
      // it. This is decided once, when the device is created.
      auto it = devs[index].ops.find(def.op);
      if (it == devs[index].ops.end() || !it->second.absent) def.fill(s);
    }
    s.destroy = [](KD_dev_t* d) { delete rec(d); };
  }
  // Allocated after the last early return, so a device that is not claimed leaves nothing behind.
  // The destroy slot above frees it.
  auto* r = new DevRec;
  r->index = index;
  dev->drv = r;
  // The double frames nothing: what the terminal of a device that connected in says stays in
  // the read buffer for the line steps.
  KD_messaging_fan_destroy(dev);
  dev->messaging_type = KD_MESSAGING_NONE;
  return 1;
}

// ---- the script ----

constexpr std::pair<const char*, uint32_t> kCapNames[] = {
    {"EMV", KD_CAP_EMV},
    {"TAP", KD_CAP_TAP},
    {"MSR", KD_CAP_MSR},
    {"MAC", KD_CAP_MAC},
    {"MACDUKPT", KD_CAP_MACDUKPT},
    {"E2E", KD_CAP_E2E},
    {"SIGNATURE", KD_CAP_SIGNATURE},
    {"KEY", KD_CAP_KEY},
    {"PIN", KD_CAP_PIN},
    {"GIFTPIN", KD_CAP_GIFTPIN},
    {"AMOUNTPROMPT", KD_CAP_AMOUNTPROMPT},
    {"CONFIRM", KD_CAP_CONFIRM},
    {"FREEFORM", KD_CAP_FREEFORM},
    {"LIST", KD_CAP_LIST},
    {"UPLOAD", KD_CAP_UPLOAD},
    {"PRINT", KD_CAP_PRINT},
    {"REBOOT", KD_CAP_REBOOT},
    {"POLEDISPLAY", KD_CAP_POLEDISPLAY},
    {"BARCODEREAD", KD_CAP_BARCODEREAD},
    {"CASHDRAWER", KD_CAP_CASHDRAWER},
};

// Reads a number or names joined by '|'. Names are not trimmed, so "EMV|TAP" passes and "EMV| TAP"
// fails. An empty text means no capabilities and is accepted.
bool parse_caps(const std::string& text, uint32_t* out) {
  *out = 0;
  // Base 0 takes the usual prefixes: "16", "0x10" and "020" all give 16. Text left over after the
  // number makes it invalid.
  if (!text.empty() && text[0] >= '0' && text[0] <= '9') {
    char* end = nullptr;
    *out = static_cast<uint32_t>(std::strtoul(text.c_str(), &end, 0));
    return *end == '\0';
  }
  std::stringstream names(text);
  std::string name;
  while (std::getline(names, name, '|')) {
    bool found = false;
    for (const auto& [n, bit] : kCapNames) {
      if (strcasecmp(n, name.c_str()) == 0) {
        *out |= bit;
        found = true;
      }
    }
    if (!found) return false;
  }
  return true;
}

bool parse_result(const std::string& text, KD_result_t* out) {
// Expanded once for each entry of the library's result list, so the names a script may use follow
// that list without a table here.
#define SCRIPTED_RESULT(name, value)          \
  if (strcasecmp(text.c_str(), #name) == 0) { \
    *out = value;                             \
    return true;                              \
  }
  KD_RESULT_LIST(SCRIPTED_RESULT)
#undef SCRIPTED_RESULT
  return false;
}

// Whatever else is written counts as no, "true" and "on" included.
bool yes(const std::string& v) { return strcasecmp(v.c_str(), "yes") == 0 || v == "1"; }

// The words of a section heading.
std::vector<std::string> words(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

// The pointer goes into the vector and holds only until a device is added. Serial numbers are
// compared with case here.
DeviceScript* find_device(Script* s, const std::string& serial) {
  for (DeviceScript& d : s->devices)
    if (d.serial == serial) return &d;
  return nullptr;
}

// Names the place in the script, as in "[answer A1 info] delay_ms: not a delay".
k::Status fail(const std::string& section, const std::string& key, const std::string& why) {
  return k::Status::Error("[" + section + "] " + key + ": " + why);
}

// One key of an [answer ...] section.
k::Status answer_key(const std::string& section, const std::string& key, const std::string& value,
                     Answer* a, bool* absent) {
  // Reserved names are matched without case and set the answer's behavior; any other key becomes a
  // result entry, spelled as written. So a misspelled reserved key is not an error but ends up in
  // the result.
  if (strcasecmp(key.c_str(), "result") == 0) {
    if (!parse_result(value, &a->result)) return fail(section, key, "unknown result " + value);
  } else if (strcasecmp(key.c_str(), "delay_ms") == 0) {
    char* end = nullptr;
    a->delay_ms = std::strtoll(value.c_str(), &end, 10);
    // The test for an empty value is needed: strtoll reads nothing from it and stops at the
    // terminator, which would look like a valid 0.
    if (value.empty() || *end != '\0' || a->delay_ms < 0) return fail(section, key, "not a delay");
  } else if (strcasecmp(key.c_str(), "emvstatus") == 0) {
    std::stringstream in(value);
    for (std::string item; std::getline(in, item, ',');) {
      char* end = nullptr;
      const unsigned long v = std::strtoul(item.c_str(), &end, 10);
      if (item.empty() || *end != '\0') return fail(section, key, "not a status list");
      a->statuses.push_back(static_cast<KD_emvstatus_t>(v));
    }
  } else if (strcasecmp(key.c_str(), "hold") == 0) {
    a->hold = yes(value);
  } else if (strcasecmp(key.c_str(), "cancel_delay_ms") == 0) {
    char* end = nullptr;
    a->cancel_delay_ms = std::strtoll(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0' || a->cancel_delay_ms < 0)
      return fail(section, key, "not a delay");
  } else if (strcasecmp(key.c_str(), "extselect") == 0) {
    std::stringstream items(value);
    std::string item;
    while (std::getline(items, item, '|')) {
      const size_t colon = item.find(':');
      // The first colon separates, so a name may contain more of them: "A1:Credit|A2:Debit: EU"
      // gives A2 the name "Debit: EU". An empty id is refused, an empty name is not.
      if (colon == 0 || colon == std::string::npos) return fail(section, key, "not id:name");
      a->extselect.emplace_back(item.substr(0, colon), item.substr(colon + 1));
    }
  } else if (strcasecmp(key.c_str(), "absent") == 0) {
    *absent = yes(value);
  } else {
    a->kv[key] = value;
  }
  return k::Status::OK();
}

}  // namespace

// Starts from an empty script, so nothing of an earlier one remains; after an error `out` may hold
// part of the new one and is not to be used.
k::Status parse_script(std::string_view text, Script* out) {
  *out = Script();
  char err[256] = "";
  const K_ini_options_t options = K_INI_OPTIONS_DEFAULT;
  std::unique_ptr<K_ini_t, decltype(&K_ini_destroy)> ini(
      K_ini_parse(text.data(), text.size(), &options, err, sizeof err), K_ini_destroy);
  if (!ini) return k::Status::Error(std::string("script: ") + err);
  // Every device, also one whose section has no key (the walk below only sees keys).
  std::stringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    // Finds the heading between its surrounding blanks and a carriage return. A line of nothing
    // but a carriage return leaves `close` at npos, but the test for '[' comes first and skips it.
    const size_t open = line.find_first_not_of(" \t");
    const size_t close = line.find_last_not_of(" \t\r");
    if (open == std::string::npos || line[open] != '[' || line[close] != ']') continue;
    const std::vector<std::string> w = words(line.substr(open + 1, close - open - 1));
    // A serial number already known is not added again, so a repeated section continues the same
    // device.
    if (w.size() == 2 && strcasecmp(w[0].c_str(), "device") == 0 && !find_device(out, w[1]))
      out->devices.push_back(DeviceScript{w[1], 0, "", {}});
  }
  // Devices first, so that answers may come before or after their device's section.
  for (int pass = 0; pass < 2; ++pass) {
    // Each pass walks the file from the start.
    size_t pos = 0;
    const char *section, *key, *value;
    // Queued answers by their number, per "<serial> <op>".
    std::map<std::string, std::map<long, Answer>> queued;
    while (K_ini_next(ini.get(), &pos, &section, &key, &value)) {
      const std::string sec = section, k = key, v = value;
      const std::vector<std::string> w = words(sec);
      const std::string kind = w.empty() ? "" : w[0];
      if (pass == 0) {
        if (strcasecmp(kind.c_str(), "script") == 0 && strcasecmp(key, "record") == 0) {
          out->record_path = v;
        } else if (strcasecmp(kind.c_str(), "script") == 0 && strcasecmp(key, "type") == 0) {
          out->type = KD_dev_type_from_string(value);
          if (out->type == 0) return fail(sec, k, "unknown device type " + v);
        } else if (strcasecmp(kind.c_str(), "script") == 0) {
          return fail(sec, k, "unknown key");
        } else if (strcasecmp(kind.c_str(), "device") == 0) {
          if (w.size() != 2) return fail(sec, k, "a device section is [device SERIAL]");
          DeviceScript* d = find_device(out, w[1]);
          // Reached when the scan above did not recognize the heading that the INI parser
          // accepted. The pointer is taken after the insertion, which may move the devices.
          if (d == nullptr) {
            out->devices.push_back(DeviceScript{w[1], 0, "", {}});
            d = &out->devices.back();
          }
          if (strcasecmp(key, "caps") == 0) {
            if (!parse_caps(v, &d->caps)) return fail(sec, k, "unknown capability in " + v);
          } else if (strcasecmp(key, "loa") == 0) {
            d->loa = v;
          } else {
            return fail(sec, k, "unknown key");
          }
        } else if (strcasecmp(kind.c_str(), "answer") != 0 &&
                   strcasecmp(kind.c_str(), "script") != 0) {
          // Unknown sections are refused in the first pass, so the second can skip whatever is not
          // an answer.
          return fail(sec, k, "unknown section");
        }
        continue;
      }
      if (strcasecmp(kind.c_str(), "answer") != 0) continue;
      if (w.size() != 3 && w.size() != 4)
        return fail(sec, k, "an answer section is [answer SERIAL OP] or [answer SERIAL OP N]");
      DeviceScript* d = find_device(out, w[1]);
      if (d == nullptr) return fail(sec, k, "no device " + w[1]);
      if (!known_op(w[2])) return fail(sec, k, "unknown operation " + w[2]);
      // Creates the entry on its first key. Without a number in the heading the key goes to the
      // fallback; with one it goes to the queued answer of that number, and the keys of one number
      // gather in one answer.
      OpScript& op = d->ops[w[2]];
      Answer* a = &op.fallback;
      if (w.size() == 4) {
        char* end = nullptr;
        const long n = std::strtol(w[3].c_str(), &end, 10);
        if (*end != '\0') return fail(sec, k, "not an answer number");
        a = &queued[w[1] + " " + w[2]][n];
      }
      // `absent` belongs to the operation, so in a numbered section too it takes away the whole
      // slot.
      if (k::Status s = answer_key(sec, k, v, a, &op.absent); !s.ok()) return s;
    }
    // The map hands the answers out by ascending number, whatever their order in the file, and
    // gaps do not matter: sections 5 and 2 give queue[0] from 2 and queue[1] from 5. The name
    // splits at its first space, as a serial number taken from a heading has none, and its device
    // was found before anything was queued.
    for (auto& [name, answers] : queued) {
      const size_t sp = name.find(' ');
      OpScript& op = find_device(out, name.substr(0, sp))->ops[name.substr(sp + 1)];
      for (auto& [n, a] : answers) op.queue.push_back(std::move(a));
    }
  }
  return k::Status::OK();
}

// When the file cannot be opened, `out` is left as it was.
k::Status read_script_file(const std::string& path, Script* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return k::Status::Error("cannot read the script " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return parse_script(ss.str(), out);
}

void install(Script script) {
  // Read before the script is moved away below.
  const KD_dev_type_t type = script.type;
  {
    std::lock_guard<std::mutex> lock(g.mu);
    g.type = type;
    g.script = std::move(script);
    g.used.clear();
    g.calls.clear();
  }
  // The script is in place before the driver can be created from it, and the lock is released by
  // then, because create() takes it itself.
  KD_TEST_set_driver_create(type, create);
  KD_TEST_set_connection_factory(make_connection, nullptr);
}

// The recorded calls are kept, so a test can still look at them after taking the double down; the
// next install() clears them.
void uninstall() {
  KD_TEST_set_connection_factory(nullptr, nullptr);
  std::lock_guard<std::mutex> lock(g.mu);
  KD_TEST_set_driver_create(g.type, nullptr);
  g.script = Script();
  g.used.clear();
}

std::vector<Call> calls() {
  std::lock_guard<std::mutex> lock(g.mu);
  return g.calls;
}

std::vector<Call> calls_of(std::string_view op) {
  std::vector<Call> out;
  // Works on the copy calls() returned, so moving out of it leaves the record whole.
  for (Call& c : calls())
    if (c.op == op) out.push_back(std::move(c));
  return out;
}

// Replaces one operation's answers while the double is installed; false when the serial number is
// unknown. An answer already pending on a device is not affected, as the device has its own copy.
bool set_answers(const std::string& serial, const std::string& op, std::vector<Answer> queue,
                 Answer fallback) {
  std::lock_guard<std::mutex> lock(g.mu);
  DeviceScript* d = find_device(&g.script, serial);
  if (d == nullptr) return false;
  OpScript& o = d->ops[op];
  o.queue = std::move(queue);
  o.fallback = std::move(fallback);
  // Without this the count of the old queue would skip as many answers of the new one.
  g.used.erase(serial + " " + op);
  return true;
}

// The result entries of the script as it stands, used or not: for each operation first the queue,
// then the fallback, with an empty map for an answer that sets no entries.
std::vector<std::map<std::string, std::string>> answers() {
  std::lock_guard<std::mutex> lock(g.mu);
  std::vector<std::map<std::string, std::string>> out;
  for (const DeviceScript& d : g.script.devices)
    for (const auto& [name, op] : d.ops) {
      for (const Answer& a : op.queue) out.push_back(a.kv);
      out.push_back(op.fallback.kv);
    }
  return out;
}

std::vector<Call> read_record_file(const std::string& path) {
  std::vector<Call> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // Parsed without exceptions, so a line that is not JSON, such as one cut off in the middle, is
    // skipped. Masked arguments come back as the text that was written, a length rather than the
    // value.
    const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) continue;
    Call c{j.value("serial", ""), j.value("op", ""), {}};
    if (j.contains("args") && j["args"].is_object())
      for (const auto& [k, v] : j["args"].items())
        c.args[k] = v.is_string() ? v.get<std::string>() : v.dump();
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace scripted
