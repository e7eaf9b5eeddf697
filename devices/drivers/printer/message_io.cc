// Sending commands, reading replies and the plain steps of every flow.

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "core/ops/op.h"
#include "drivers/printer/driver.h"
#include "kdevices/kd_log.h"

namespace kd::esc {
namespace {

constexpr size_t kInfoSize = 64;  // 63 characters kept

// Reads one framed text reply and files it under the row's key. An empty text is logged and the
// flow goes on, so a device that leaves a field blank does not fail.
K_state_machine_status_t read_info(KD_dev_t* dev, const Step& s) {
  const Framing f = info_framing(data(dev)->vendor);
  const MsgRead r = read_msg(unread(dev), kInfoSize, 0, f.header, f.footer);
  if (r.state != Read::kDone) return K_STATE_MACHINE_WAIT;
  // Cuts out just the framed message; bytes on either side of it stay in the buffer, unlike the
  // status reads, which clear it.
  take(dev, r.begin, r.end);
  stop_timer(dev);
  if (r.text.empty()) {
    KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "No %s returned from device", s.label);
  } else {
    K_hash_dict_insert(dev->info, s.key, r.text.c_str());
    KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Printer %s: %s", s.label, r.text.c_str());
  }
  return K_STATE_MACHINE_NEXT;
}

K_state_machine_status_t read_status_byte(KD_dev_t* dev, const Step& s) {
  // Star status comes as a multi-byte message handled by read_asb, so a Star row of this kind is a
  // table mistake and ends the flow.
  if (data(dev)->vendor == Vendor::kStar) {
    error(dev, KD_RESULT_INVALIDUSE, "Invalid call to %s", "esc_read_status");
    return K_STATE_MACHINE_ERROR;
  }
  const StatusRead r = read_status(data(dev)->vendor, unread(dev));
  if (r.state == Read::kWait) return K_STATE_MACHINE_WAIT;
  stop_timer(dev);
  // Cleared on success and on failure alike, so leftover bytes cannot be taken for the reply to
  // the next request.
  K_buf_clear(dev->read_parser);
  if (r.state == Read::kFail) {
    error(dev, KD_RESULT_DEVICE_ERROR, "Failed to receive %s", s.key);
    return K_STATE_MACHINE_ERROR;
  }
  return apply(dev, interpret(s.reply, r.byte));
}

// The state function of every plain step: its row is the state's status word.
K_state_machine_status_t run_step(void* arg, uint64_t*) {
  auto* dev = static_cast<KD_dev_t*>(arg);
  // The word packs the table number into the high 16 bits and the row index into the low 16:
  // 0x00030004 means table 3, row 4.
  const uint32_t code = K_state_machine_active_state_ndescr(dev->sm);
  const std::span<const Step> rows = table(static_cast<Table>(code >> 16));
  // An unknown table number gives an empty span, so this check rejects it as well as a bad row
  // index.
  if ((code & 0xFFFF) >= rows.size()) return K_STATE_MACHINE_ERROR;
  const Step& s = rows[code & 0xFFFF];
  switch (s.kind) {
    case Kind::kSend:
      return send_cmd(dev, s.cmd);
    case Kind::kDiscard:
      return read_discard(dev);
    case Kind::kInfo:
      return read_info(dev, s);
    case Kind::kStatus:
      return read_status_byte(dev, s);
    // build_flow gives these kinds their own function or sub-machine, so run_step has no work for
    // them and reports an error.
    case Kind::kFn:
    case Kind::kSub:
      break;
  }
  return K_STATE_MACHINE_ERROR;
}

bool runs(const KD_esc_data_t& d, const Step& s) {
  // Each vendor's enum value is a bit position in the mask: value 2 is tested as 0x04.
  if ((s.vendors & (1u << static_cast<unsigned>(d.vendor))) == 0) return false;
  const Model* m = model_by_id(d.model);
  switch (s.only) {
    case Only::kAll:
      return true;
    case Only::kHandheld:
      return is_handheld(d.model);
    case Only::kNotHandheld:
      return !is_handheld(d.model);
    case Only::kSelectsMode:
      // A model that is not in the list gets the mode selection too; a known one must ask for it.
      return m == nullptr || m->select_mode;
  }
  return false;
}

}  // namespace

std::span<const Step> table(Table t) {
  switch (t) {
    case kOpenTable:
      return open_steps();
    case kQueryTable:
      return query_steps();
    case kDrawerTable:
      return drawer_steps();
    case kPrintTable:
      return print_steps();
    case kCashTable:
      return cash_steps();
    case kReaderTable:
      return reader_steps();
  }
  return {};
}

KD_esc_data_t* data(KD_dev_t* dev) { return static_cast<KD_esc_data_t*>(dev->drv); }

// The filter runs while the flow is built, so vendor and model must be known by then; a later
// change does not alter an existing machine. The caller receives the new machine.
K_state_machine_t* build_flow(KD_dev_t* dev, const char* name, Table t) {
  K_state_machine_t* sm = K_state_machine_create(0, name, 0);
  const std::span<const Step> rows = table(t);
  for (size_t i = 0; i < rows.size(); ++i) {
    const Step& s = rows[i];
    if (!runs(*data(dev), s)) continue;
    // The index is the position in the full table, with skipped rows counted. A count of inserted
    // states would make run_step pick the wrong row.
    const uint32_t code = (static_cast<uint32_t>(t) << 16) | static_cast<uint32_t>(i);
    if (s.kind == Kind::kSub) {
      K_state_machine_t* sub = s.sub(dev);
      K_state_machine_insert_sub_state_machine(sm, s.id, code, s.descr, sub, nullptr, s.post,
                                               nullptr, 0);
      K_state_machine_destroy(sub);
    } else {
      K_state_machine_insert_state(sm, s.id, code, s.descr, s.kind == Kind::kFn ? s.fn : run_step,
                                   nullptr, 0);
    }
  }
  return sm;
}

K_state_machine_status_t send_bytes(KD_dev_t* dev, Bytes bytes, const char* descr) {
  // Also catches a command the vendor lacks: command returns no bytes for it, as with
  // Cmd::kGetBarcode on Epson.
  if (bytes.empty()) {
    error(dev, KD_RESULT_INVALIDUSE, "Empty buffer sent to write operation");
    return K_STATE_MACHINE_ERROR;
  }
  if (!KD_dev_add_write(dev, bytes.data(), bytes.size(), nullptr)) {
    error(dev, KD_RESULT_GENERICFAIL, "%s failed", descr != nullptr ? descr : "Write operation");
    return K_STATE_MACHINE_ERROR;
  }
  // Started after the write has been accepted; the receiving step is expected to stop it.
  K_event_timer_start(dev->op_timer, step_ms(dev->conn_type));
  KD_dev_log(dev, KD_LOGLEVEL_INFO, "Sent %zu bytes to device", bytes.size());
  return K_STATE_MACHINE_NEXT;
}

K_state_machine_status_t send_cmd(KD_dev_t* dev, Cmd cmd) {
  const Command c = command(data(dev)->vendor, cmd);
  return send_bytes(dev, c.bytes, c.descr);
}

// Does not wait for bytes: it moves on even when the buffer is empty.
K_state_machine_status_t read_discard(KD_dev_t* dev) {
  K_buf_clear(dev->read_parser);
  stop_timer(dev);
  return K_STATE_MACHINE_NEXT;
}

// A view, not a copy; it must not be used after the parser's buffer changes.
Bytes unread(KD_dev_t* dev) {
  return Bytes(K_buf_data(dev->read_parser), K_buf_len(dev->read_parser));
}

// Removes [begin, end) and needs begin <= end <= the unread size. With 10 bytes, begin 3 and end
// 7, bytes 7 to 9 are saved, the buffer is cut to 3 and the saved ones are added, leaving 6.
void take(KD_dev_t* dev, size_t begin, size_t end) {
  const Bytes all = unread(dev);
  if (begin == 0) {
    K_buf_drop(dev->read_parser, end);
    return;
  }
  std::vector<uint8_t> rest(all.begin() + end, all.end());
  K_buf_truncate(dev->read_parser, begin);
  K_buf_add(dev->read_parser, rest.data(), rest.size());
}

void stop_timer(KD_dev_t* dev) { K_event_timer_stop(dev->op_timer); }

// A lower rank wins, so the order in which replies arrive does not decide the outcome. With rank 3
// stored, rank 2 replaces it and rank 4 is just logged; with nothing stored, the new status is
// taken.
void set_status(KD_dev_t* dev, const char* status) {
  const int now = status_rank(K_hash_dict_get(dev->result, "printer"));
  const int next = status_rank(status);
  if (now == 0 || next < now) {
    K_hash_dict_insert(dev->result, "printer", status);
    KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Changing printer status: %s", status_log_text(status));
  } else if (next == now) {
    KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Same printer status: %s", status_log_text(status));
  } else {
    KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Lower priority printer status: %s",
               status_log_text(status));
  }
}

// Statuses and drawer state are stored before the error is looked at, so a failing reply still
// leaves what it did report.
K_state_machine_status_t apply(KD_dev_t* dev, const Effects& e) {
  for (const char* s : e.statuses) set_status(dev, s);
  if (e.drawer != nullptr) {
    K_hash_dict_insert(dev->result, "cashdrawer", e.drawer);
    if (data(dev)->vendor != Vendor::kStar) {
      KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "%s printer status: cash drawer is %s",
                 data(dev)->vendor == Vendor::kEpson ? "Epson" : "Seiko", e.drawer);
    }
  }
  if (e.error == nullptr) return K_STATE_MACHINE_NEXT;
  error(dev, e.code, "%s", e.error);
  return K_STATE_MACHINE_ERROR;
}

void error(KD_dev_t* dev, KD_result_t code, const char* fmt, ...) {
  char text[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  // KD_RESULT_NONE records the text but keeps the earlier result code. The text is cut at 255
  // characters.
  if (code != KD_RESULT_NONE) dev->result_code = code;
  K_hash_dict_insert(dev->result, "error", text);
  KD_dev_log(dev, KD_LOGLEVEL_INFO, "error message: %s", text);
}

int64_t now_ms(KD_dev_t* dev) {
  // Prefers the loop of the open connection and falls back to the device's own; with neither, the
  // time is 0.
  K_event_loop_t* el = dev->io != nullptr ? K_io_loop(dev->io) : dev->el;
  return el != nullptr ? K_event_loop_now_ms(el) : 0;
}

}  // namespace kd::esc
