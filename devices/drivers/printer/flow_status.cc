// "Query status": the printer's condition and its cash drawer, in the vendor's order of
// requests; and the drawer-only sub-flow of the cash drawer operation.

#include "drivers/printer/driver.h"

namespace kd::esc {
namespace {

// Gives Epson and Seiko a starting status, since their single-byte replies name a condition only
// when a bit is set. With no such bit in any reply, "idle" is what remains. Star needs no such
// step, because interpret_asb adds "idle" itself.
K_state_machine_status_t state_set_default(void* arg, uint64_t*) {
  set_status(static_cast<KD_dev_t*>(arg), "idle");
  return K_STATE_MACHINE_NEXT;
}

// Stands in for the whole query on a Star handheld: the request and receive rows for Star exclude
// handhelds, so nothing is sent and both result entries are filled with "na".
K_state_machine_status_t state_set_handheld_default(void* arg, uint64_t*) {
  auto* dev = static_cast<KD_dev_t*>(arg);
  set_status(dev, "na");
  K_hash_dict_insert(dev->result, "cashdrawer", "na");
  return K_STATE_MACHINE_NEXT;
}

// A Star automatic status message, whole or only its drawer bit.
K_state_machine_status_t read_asb(KD_dev_t* dev, bool drawer_only) {
  // f.begin counts from the start of the unread bytes, so noise ahead of the header is allowed.
  // With 2 stray bytes before a 9-byte message, begin is 2 and length is 9.
  const AsbFind f = find_asb(unread(dev));
  // Covers both no header yet and a message still arriving. The buffer stays untouched, so the
  // search starts over from its first byte on the next call.
  if (f.state != Read::kDone) return K_STATE_MACHINE_WAIT;
  const Bytes all = unread(dev);
  // The message is copied out before take runs, because unread gives a view into the parser's
  // buffer and take changes that buffer.
  const std::vector<uint8_t> msg(all.begin() + f.begin, all.begin() + f.begin + f.length);
  // Removing from offset 0 discards the noise together with the message: in the example above 11
  // bytes go. Bytes behind the message stay for a later read.
  take(dev, 0, f.begin + f.length);
  stop_timer(dev);
  // The message is used up by now, so a malformed one fails the step through apply and is not read
  // a second time.
  return apply(dev, interpret_asb(msg, drawer_only));
}

// Full reading: drawer state, printer conditions and error bits all count.
K_state_machine_status_t state_receive_star_status(void* arg, uint64_t*) {
  return read_asb(static_cast<KD_dev_t*>(arg), false);
}

// The reply has the same form as in the full query, but here just its drawer bit is used. A
// printer error bit in the message therefore does not fail a drawer check.
K_state_machine_status_t state_receive_star_drawer(void* arg, uint64_t*) {
  return read_asb(static_cast<KD_dev_t*>(arg), true);
}

// build_flow inserts the rows in this order, which is not the order of the ids: Epson's paper rows
// 8 and 9 come before its offline rows 4 and 5. A request and the row that receives its reply
// stand next to each other with equal vendor and model filters; keep them paired, since the
// receiving step stops the timer that the request started. The reply value must fit the command
// sent just before, because a status byte does not say which question it answers.
constexpr Step kQuerySteps[] = {
    {.id = 1, .descr = "Set default state", .vendors = kEpsonSeiko, .fn = state_set_default},
    {.id = 2,
     .descr = "Request cash drawer status",
     .vendors = kEpsonBit,
     .kind = Kind::kSend,
     .cmd = Cmd::kDrawerStatus},
    {.id = 3,
     .descr = "Receive cash drawer status",
     .vendors = kEpsonBit,
     .kind = Kind::kStatus,
     .key = "drawer status",
     .reply = Reply::kEpsonDrawer},
    {.id = 8,
     .descr = "Request paper status",
     .vendors = kEpsonBit,
     .kind = Kind::kSend,
     .cmd = Cmd::kPaperStatus},
    {.id = 9,
     .descr = "Receive paper status",
     .vendors = kEpsonBit,
     .kind = Kind::kStatus,
     .key = "paper status",
     .reply = Reply::kEpsonPaper},
    {.id = 4,
     .descr = "Request offline status",
     .vendors = kEpsonBit,
     .kind = Kind::kSend,
     .cmd = Cmd::kOfflineStatus},
    {.id = 5,
     .descr = "Receive offline status",
     .vendors = kEpsonBit,
     .kind = Kind::kStatus,
     .key = "offline status",
     .reply = Reply::kEpsonOffline},
    {.id = 6,
     .descr = "Request error status",
     .vendors = kEpsonBit,
     .kind = Kind::kSend,
     .cmd = Cmd::kErrorStatus},
    {.id = 7,
     .descr = "Receive error status",
     .vendors = kEpsonBit,
     .kind = Kind::kStatus,
     .key = "error status",
     .reply = Reply::kEpsonError},
    {.id = 10,
     .descr = "Set handheld default state",
     .vendors = kStarBit,
     .only = Only::kHandheld,
     .fn = state_set_handheld_default},
    {.id = 13,
     .descr = "Request printer status",
     .vendors = kStarBit,
     .only = Only::kNotHandheld,
     .kind = Kind::kSend,
     .cmd = Cmd::kPrinterStatus},
    {.id = 14,
     .descr = "Receive printer status",
     .vendors = kStarBit,
     .only = Only::kNotHandheld,
     .fn = state_receive_star_status},
    {.id = 15,
     .descr = "Request internal error status",
     .vendors = kSeikoBit,
     .kind = Kind::kSend,
     .cmd = Cmd::kInternalError},
    {.id = 16,
     .descr = "Receive internal error status",
     .vendors = kSeikoBit,
     .kind = Kind::kStatus,
     .key = "internal error status",
     .reply = Reply::kSeikoInternal},
    {.id = 17,
     .descr = "Request external error status",
     .vendors = kSeikoBit,
     .kind = Kind::kSend,
     .cmd = Cmd::kExternalError},
    {.id = 18,
     .descr = "Receive external error status",
     .vendors = kSeikoBit,
     .kind = Kind::kStatus,
     .key = "external error status",
     .reply = Reply::kSeikoExternal},
    {.id = 19,
     .descr = "Request printer status",
     .vendors = kSeikoBit,
     .kind = Kind::kSend,
     .cmd = Cmd::kPrinterStatus},
    {.id = 20,
     .descr = "Receive printer status",
     .vendors = kSeikoBit,
     .kind = Kind::kStatus,
     .key = "printer status",
     .reply = Reply::kSeikoPrinter},
    {.id = 21,
     .descr = "Request cash drawer status",
     .vendors = kSeikoBit,
     .only = Only::kNotHandheld,
     .kind = Kind::kSend,
     .cmd = Cmd::kDrawerStatus},
    {.id = 22,
     .descr = "Receive cash drawer status",
     .vendors = kSeikoBit,
     .only = Only::kNotHandheld,
     .kind = Kind::kStatus,
     .key = "drawer status",
     .reply = Reply::kSeikoDrawer},
    {.id = 23,
     .descr = "Request offline status",
     .vendors = kSeikoBit,
     .kind = Kind::kSend,
     .cmd = Cmd::kOfflineStatus},
    {.id = 24,
     .descr = "Receive offline status",
     .vendors = kSeikoBit,
     .kind = Kind::kStatus,
     .key = "offline status",
     .reply = Reply::kSeikoOffline},
    {.id = 25,
     .descr = "Request cutter status",
     .vendors = kSeikoBit,
     .only = Only::kNotHandheld,
     .kind = Kind::kSend,
     .cmd = Cmd::kCutterStatus},
    {.id = 26,
     .descr = "Receive cutter status",
     .vendors = kSeikoBit,
     .only = Only::kNotHandheld,
     .kind = Kind::kStatus,
     .key = "cutter status",
     .reply = Reply::kSeikoCutter},
};

// Handheld models have no drawer: their sub-flow holds no states.
constexpr Step kDrawerSteps[] = {
    {.id = 2,
     .descr = "Request cash drawer status",
     .vendors = kEpsonBit,
     .only = Only::kNotHandheld,
     .kind = Kind::kSend,
     .cmd = Cmd::kDrawerStatus},
    {.id = 3,
     .descr = "Receive cash drawer status",
     .vendors = kEpsonBit,
     .only = Only::kNotHandheld,
     .kind = Kind::kStatus,
     .key = "drawer status",
     .reply = Reply::kEpsonDrawer},
    {.id = 11,
     .descr = "Request cash drawer status",
     .vendors = kStarBit,
     .only = Only::kNotHandheld,
     .kind = Kind::kSend,
     .cmd = Cmd::kDrawerStatus},
    {.id = 12,
     .descr = "Receive cash drawer status",
     .vendors = kStarBit,
     .only = Only::kNotHandheld,
     .fn = state_receive_star_drawer},
    {.id = 21,
     .descr = "Request cash drawer status",
     .vendors = kSeikoBit,
     .only = Only::kNotHandheld,
     .kind = Kind::kSend,
     .cmd = Cmd::kDrawerStatus},
    {.id = 22,
     .descr = "Receive cash drawer status",
     .vendors = kSeikoBit,
     .only = Only::kNotHandheld,
     .kind = Kind::kStatus,
     .key = "drawer status",
     .reply = Reply::kSeikoDrawer},
};

}  // namespace

// The accessor lets table in another source file reach rows that are private here. run_step looks
// up rows by index through it, so it must return the same array that build_flow walked.
std::span<const Step> query_steps() { return kQuerySteps; }
// Rows 2, 3, 21 and 22 use the same ids as in the query table. That causes no mix-up, because the
// status word holds the table number and row index, not the id.
std::span<const Step> drawer_steps() { return kDrawerSteps; }

// Builds a new machine on each call from the vendor and model held at that moment. The print flow
// uses this as a sub-flow twice, before and after the job.
K_state_machine_t* flow_query(KD_dev_t* dev) {
  return build_flow(dev, "Query status", kQueryTable);
}

// Fills in the "cashdrawer" entry through apply but leaves "printer" alone for Star; an Epson
// drawer byte can still set "offline", because its rules include status bits.
K_state_machine_t* flow_drawer(KD_dev_t* dev) {
  return build_flow(dev, "Query cash drawer status", kDrawerTable);
}

}  // namespace kd::esc
