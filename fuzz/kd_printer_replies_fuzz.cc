// Fuzzes the receipt printers' reply readers: information replies, status bytes, the Star
// automatic status message and the mPOP's reader replies. The first byte picks the vendor; what
// a reader reports must lie inside the input.
#include <cstddef>
#include <cstdint>

#include "../devices/drivers/printer/messages.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kd::esc;
  if (size == 0) return 0;
  const Vendor vendor = static_cast<Vendor>(1 + data[0] % 3);
  const Bytes in(data + 1, size - 1);

  const Framing f = info_framing(vendor);
  const MsgRead m = read_msg(in, 64, 0, f.header, f.footer);
  if (m.state == Read::kDone) check(m.begin < m.end && m.end <= in.size() && m.text.size() < 64);

  const StatusRead s = read_status(vendor, in);
  check(s.state != Read::kWait || in.empty());
  if (s.state == Read::kDone) {
    for (Reply r :
         {Reply::kEpsonDrawer, Reply::kEpsonPaper, Reply::kEpsonOffline, Reply::kEpsonError,
          Reply::kSeikoInternal, Reply::kSeikoExternal, Reply::kSeikoPrinter, Reply::kSeikoDrawer,
          Reply::kSeikoOffline, Reply::kSeikoCutter}) {
      const Effects e = interpret(r, s.byte);
      check((e.error == nullptr) == (e.code == 0));
    }
  }

  const AsbFind a = find_asb(in);
  if (a.state == Read::kDone) {
    check(a.begin + a.length <= in.size() && a.length == asb_length(in[a.begin]));
    const Effects e = interpret_asb(in.subspan(a.begin, a.length), false);
    check((e.error == nullptr) == (e.code == 0));
    check(e.drawer != nullptr || e.error != nullptr);
  }
  interpret_asb(in, in.size() % 2 == 0);

  const ReaderStatus r = read_reader_status(in);
  if (r.state == Read::kDone) check(r.end <= in.size());
  const BarcodeRead b = read_barcode_reply(in);
  if (b.state == Read::kDone) check(b.end <= in.size() && b.text.size() <= 255);
  return 0;
}
