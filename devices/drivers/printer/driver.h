#pragma once
// The receipt printer driver's private record, its step tables and the helpers every flow uses.
//
// Each flow is a table of steps; a machine is built from the rows of the device's vendor (and
// model), and every plain step (send a command, discard, read an information reply, read a
// status byte) runs through one function that finds its row by the state's status number.

#include <cstdint>
#include <span>
#include <string>

#include "core/dev/device.h"
#include "drivers/printer/messages.h"
#include "drivers/printer/profile.h"
#include "kbase/state_machine.h"

struct KD_esc_data_t {
  kd::esc::Vendor vendor = kd::esc::Vendor::kEpson;
  uint32_t model = 0;
  int64_t window_start_ms = 0;  // the cash drawer re-check window
  uint32_t window_active = 0;
  uint32_t barcode_again = 0;  // the reader had no scan: ask again after a pause
  std::string text;            // the pending print text, all of its bytes
};

namespace kd::esc {

enum class Kind { kSend, kDiscard, kInfo, kStatus, kFn, kSub };
// Which models of the vendor run a step.
enum class Only { kAll, kHandheld, kNotHandheld, kSelectsMode };

struct Step {
  uint64_t id;
  const char* descr;
  unsigned vendors;  // bits: 1 << Vendor
  Only only = Only::kAll;
  Kind kind = Kind::kFn;
  Cmd cmd = Cmd::kReset;                  // kSend
  const char* key = nullptr;              // kInfo: the information key; kStatus: what is read
  const char* label = nullptr;            // kInfo: its name in the log lines
  Reply reply = Reply::kEpsonDrawer;      // kStatus
  K_state_machine_state_cb fn = nullptr;  // kFn
  K_state_machine_t* (*sub)(KD_dev_t* dev) = nullptr;  // kSub
  K_state_machine_post_cb post = nullptr;              // kSub
};
constexpr unsigned kEpsonBit = 1u << static_cast<unsigned>(Vendor::kEpson);
constexpr unsigned kStarBit = 1u << static_cast<unsigned>(Vendor::kStar);
constexpr unsigned kSeikoBit = 1u << static_cast<unsigned>(Vendor::kSeiko);
constexpr unsigned kAllVendors = kEpsonBit | kStarBit | kSeikoBit;
constexpr unsigned kEpsonSeiko = kEpsonBit | kSeikoBit;

// The step tables, numbered for the state's status word.
enum Table : uint32_t {
  kOpenTable = 1,
  kQueryTable,
  kDrawerTable,
  kPrintTable,
  kCashTable,
  kReaderTable
};
std::span<const Step> table(Table t);
std::span<const Step> open_steps();
std::span<const Step> query_steps();
std::span<const Step> drawer_steps();
std::span<const Step> print_steps();
std::span<const Step> cash_steps();
std::span<const Step> reader_steps();

// A machine named `name` of the rows of `t` that the device runs.
K_state_machine_t* build_flow(KD_dev_t* dev, const char* name, Table t);

KD_esc_data_t* data(KD_dev_t* dev);

// The flows.
K_state_machine_t* flow_open(KD_dev_t* dev);
K_state_machine_t* flow_query(KD_dev_t* dev);
K_state_machine_t* flow_drawer(KD_dev_t* dev);
K_state_machine_t* flow_print(KD_dev_t* dev);
K_state_machine_t* flow_cashdrawer(KD_dev_t* dev);
K_state_machine_t* flow_reader(KD_dev_t* dev);

// Send and receive helpers (message_io.cc). Each answers the state's status: NEXT, or ERROR with
// the result set.
K_state_machine_status_t send_cmd(KD_dev_t* dev, Cmd cmd);
K_state_machine_status_t send_bytes(KD_dev_t* dev, Bytes bytes, const char* descr);
K_state_machine_status_t read_discard(KD_dev_t* dev);
// Takes the bytes [begin, end) out of the unread bytes.
void take(KD_dev_t* dev, size_t begin, size_t end);
Bytes unread(KD_dev_t* dev);
void stop_timer(KD_dev_t* dev);
// Puts a reply's statuses, drawer and error into the result; ERROR for an error.
K_state_machine_status_t apply(KD_dev_t* dev, const Effects& e);
// Raises "printer" to `status` when it ranks higher than the value there.
void set_status(KD_dev_t* dev, const char* status);
// Sets the result code (unless NONE) and "error", and logs the text.
void error(KD_dev_t* dev, KD_result_t code, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
int64_t now_ms(KD_dev_t* dev);

}  // namespace kd::esc
