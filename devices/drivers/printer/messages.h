#pragma once
// The printers' command bytes and the readers of their replies: pure (bytes in, fields out), so
// that tests and fuzz targets call them without a device.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/printer/profile.h"
#include "kdevices/kd_enums.h"
#include "kdevices/kd_export.h"

#ifndef KD_INTERNAL
// Internal names that tests and fuzz targets reach: exported, declared in no public header.
#define KD_INTERNAL __attribute__((visibility("default")))
#endif

namespace kd::esc {

using Bytes = std::span<const uint8_t>;

enum class Cmd {
  kReset,
  kDisableAsb,
  kSerial,
  kFirmware,
  kManuf,
  kModel,
  kDrawerStatus,
  kPrinterStatus,
  kPaperStatus,
  kOfflineStatus,
  kErrorStatus,
  kInternalError,
  kExternalError,
  kCutterStatus,
  kOpenDrawer,
  kSelectMode,
  kReaderStatus,
  kClearReader,
  kGetBarcode,
};

struct Command {
  Bytes bytes;  // empty: the vendor has no such command
  const char* descr;
};
KD_INTERNAL Command command(Vendor vendor, Cmd cmd);
// The print's one write: the text, then the vendor's feed and (unless handheld) cut.
KD_INTERNAL std::vector<uint8_t> print_job(Vendor vendor, bool handheld, Bytes text);

enum class Read { kWait, kDone, kFail };

// The framing of the vendor's information replies.
struct Framing {
  Bytes header;
  Bytes footer;
};
KD_INTERNAL Framing info_framing(Vendor vendor);

// A reply framed by header and footer: the text between them, at most `size` - 1 bytes of it;
// bytes [begin, end) of the data hold the reply with its framing. Waits until the footer has
// come and the reply holds at least `minimum` bytes.
struct MsgRead {
  Read state = Read::kWait;
  std::string text;
  size_t begin = 0;
  size_t end = 0;
};
KD_INTERNAL MsgRead read_msg(Bytes data, size_t size, size_t minimum, Bytes header, Bytes footer);

// One status byte of an Epson or Seiko printer: the first byte of the vendor's form; kFail when
// the data holds none, kWait when there is no data.
struct StatusRead {
  Read state = Read::kWait;
  uint8_t byte = 0;
};
KD_INTERNAL StatusRead read_status(Vendor vendor, Bytes data);

// What a status reply says.
enum class Reply {
  kEpsonDrawer,
  kEpsonPaper,
  kEpsonOffline,
  kEpsonError,
  kSeikoInternal,
  kSeikoExternal,
  kSeikoPrinter,
  kSeikoDrawer,
  kSeikoOffline,
  kSeikoCutter,
};
struct Effects {
  std::vector<const char*> statuses;  // printer status names, in the order seen
  const char* drawer = nullptr;       // "open", "closed" or null
  KD_result_t code = 0;               // an error reply: its code and text
  const char* error = nullptr;
};
KD_INTERNAL Effects interpret(Reply reply, uint8_t byte);

// The Star automatic status message (ASB): its length for a header byte, 0 when the byte heads
// none.
KD_INTERNAL size_t asb_length(uint8_t header);
// A complete message in the data: kDone with its place (non-header bytes before it skipped),
// else kWait.
struct AsbFind {
  Read state = Read::kWait;
  size_t begin = 0;
  size_t length = 0;
};
KD_INTERNAL AsbFind find_asb(Bytes data);
// What a whole message says; kFail in `code` terms when its body bytes are not of the form.
// `drawer_only` reads the drawer bit alone.
KD_INTERNAL Effects interpret_asb(Bytes msg, bool drawer_only);

// The mPOP reader's status reply: kDone with whether a scanner is connected.
struct ReaderStatus {
  Read state = Read::kWait;
  bool connected = false;
  size_t end = 0;  // bytes of the data the reply takes up, what came before it included
};
KD_INTERNAL ReaderStatus read_reader_status(Bytes data);
// The reply to "Get barcode": kDone with the text (up to its first CR or LF, at most 255
// bytes), `empty` when the reader holds no scan yet.
struct BarcodeRead {
  Read state = Read::kWait;
  bool empty = false;
  std::string text;
  size_t end = 0;
};
KD_INTERNAL BarcodeRead read_barcode_reply(Bytes data);

// The printer status names by priority, highest first, with their log texts.
struct StatusName {
  const char* name;
  const char* log_text;
};
inline constexpr StatusName kStatusNames[] = {
    {"paper_jam", "Paper jam"}, {"paper_out", "Paper out"}, {"cover_open", "Cover open"},
    {"paper_low", "Paper low"}, {"printing", "Printing"},   {"offline", "Offline"},
    {"idle", "Idle"},           {"na", "Not available"},
};
// 1 for the highest; a null or unknown name ranks below every known one.
KD_INTERNAL int status_rank(const char* name);
KD_INTERNAL const char* status_log_text(const char* name);

}  // namespace kd::esc
