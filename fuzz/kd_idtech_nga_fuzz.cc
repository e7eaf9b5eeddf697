// Fuzzes the readers of ID TECH NGA replies. The first byte selects the reader: 0 the frame
// reader (frame by frame, and the writer's frames read back); 1 the IDTECH_HID layer (the rest
// as 65-byte input reports, and written by the host); 2 the IDTECH_SERIAL layer (the rest in
// reads cut by the second byte); 3 the ACK/NAK and swipe reply readers; 4 the output message
// lines; 5 the TLV reader; 6 the start result processor of both readers; 7 the continue and
// complete result processors; 8 the Augusta's output message check; 9 its card status reply;
// 10 the bootloader's status reply, firmware file check and blocks. A reader answers only its documented statuses, never hands out a
// partial frame, and a failure always leaves a result code and an "error" text.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "../devices/core/dev/device.h"
#include "../devices/drivers/idtech_nga/augusta_messages.h"
#include "../devices/drivers/idtech_nga/bootloader.h"
#include "../devices/drivers/idtech_nga/driver.h"
#include "../devices/drivers/idtech_nga/frames.h"
#include "../devices/drivers/idtech_nga/layers.h"
#include "../devices/drivers/idtech_nga/payment.h"
#include "../devices/drivers/idtech_nga/replies.h"
#include "../devices/drivers/idtech_nga/spectrum_messages.h"
#include "../devices/drivers/idtech_nga/tlv.h"
#include "kbase/event.h"
#include "kbase/hash_dict.h"
#include "kbase/io.h"
#include "kbase/store.h"
#include "kdevices/kd_dev.h"

namespace {

using namespace kd::idtech;

// Traps instead of using assert, so a broken rule stops the fuzzer as a crash even in builds that
// define NDEBUG.
void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Setup shared by the readers that need a device or a loop. It is built once and never torn down,
// so whatever a reader leaves on a device is still there for the next input. Callers reset what
// they depend on, mostly through fresh().
struct World {
  K_event_loop_t* el = K_event_loop_create_virtual(1);
  KD_dev_t* augusta = nullptr;
  KD_dev_t* spectrum = nullptr;
  World() {
    KD_init(el, "fuzz");
    augusta = KD_create(KD_CONN_HID, KD_DEV_TYPE_IDTECH_AUGUSTA, "", nullptr, 0);
    spectrum = KD_create(KD_CONN_HID, KD_DEV_TYPE_IDTECH_SPECTRUM_PRO, "", nullptr, 0);
  }
};
// The static is built on the first call. The entry point calls this before it picks a reader, so
// KD_init has run even for readers that never touch a device.
World& world() {
  static World w;
  return w;
}

// Run this before each reader whose result is checked. It frees the old dictionary before
// replacing it and sets the code to success, so a failure seen later comes from the reader just
// run and not from an earlier one.
void fresh(KD_dev_t* dev) {
  K_hash_dict_destroy(dev->result);
  dev->result = K_hash_dict_create(8, 0);
  dev->result_code = KD_RESULT_SUCCESS;
}

// Meaningful only after fresh(): with the code reset and the dictionary empty, both the code and
// the "error" text must have been set by the reader under test.
void failure_reported(KD_dev_t* dev) {
  check(dev->result_code != KD_RESULT_SUCCESS);
  const char* e = K_hash_dict_get(dev->result, "error");
  check(e != nullptr && e[0] != '\0');
}

// Reads frames from the raw input until it is used up, then wraps the same bytes as a payload and
// reads them back. The 64 passes bound the time spent on an input made of many tiny frames.
void frames(const uint8_t* data, size_t n) {
  K_buf_t* in = K_buf_create(n);
  K_buf_add(in, data, n);
  for (int i = 0; i < 64 && K_buf_len(in) > 0; ++i) {
    K_buf_t* out = K_buf_create(n);
    const size_t before = K_buf_len(in);
    const int r = KD_nga_parser_read_message(in, out);
    check(r == kFrameMoved || r == kFrameIncomplete || r == kFrameNoStx || r == kFrameNoEtx ||
          r == kFrameBadCheck);
    if (r == kFrameMoved) {
      // What left the input must be exactly the payload plus the framing, so no byte is lost or
      // taken from the next frame.
      check(before - K_buf_len(in) == K_buf_len(out) + kFrameOverhead);
    } else {
      // Any status other than a moved frame, an incomplete frame included, must leave the input
      // empty. The loop therefore ends at the first such frame.
      check(K_buf_len(in) == 0);
    }
    K_buf_destroy(out);
  }
  K_buf_destroy(in);
  K_buf_t* framed = K_buf_create(n + 6);
  check(KD_nga_parser_wrap_message(world().augusta, framed, data, n));
  K_buf_t* back = K_buf_create(n);
  // An empty payload must still wrap, but it is not read back.
  if (n > 0) {
    check(KD_nga_parser_read_message(framed, back) == kFrameMoved);
    check(K_buf_len(back) == n && std::memcmp(K_buf_data(back), data, n) == 0);
  }
  K_buf_destroy(back);
  K_buf_destroy(framed);
}

// Both callbacks of a layer() run write here. Host bytes are joined into one stream, while device
// reads keep their boundaries so that each report can be checked alone.
struct Ends {
  std::vector<uint8_t> host;                 // what the host read through the layer
  std::vector<std::vector<uint8_t>> device;  // reports or chunks the device side read
};

void on_host(K_event_loop_t*, int type, K_io_t* io, void* arg) {
  if (type != K_EVENT_READ) return;
  K_buf_t* b = K_buf_create(64);
  // Reads append to the same buffer until one does not return K_IO_OK, so everything pending is
  // collected in a single event.
  while (K_io_read(io, b) == K_IO_OK) {
  }
  auto* e = static_cast<Ends*>(arg);
  e->host.insert(e->host.end(), K_buf_data(b), K_buf_data(b) + K_buf_len(b));
  K_buf_destroy(b);
}
void on_device(K_event_loop_t*, int type, K_io_t* io, void* arg) {
  if (type != K_EVENT_READ) return;
  for (;;) {
    uint8_t buf[512];
    size_t len = sizeof buf;
    // An empty read also ends the loop. Otherwise an OK with no bytes would add empty entries and
    // could spin.
    if (K_io_read_bytes(io, buf, &len) != K_IO_OK || len == 0) break;
    static_cast<Ends*>(arg)->device.emplace_back(buf, buf + len);
  }
}

// Every frame handed up is whole: STX, its length, ETX at its end.
void whole_frames(const std::vector<uint8_t>& got, size_t max_payload) {
  // The size check comes first because the length bytes are read right after it. The length is low
  // byte first: 34 12 means 0x1234, or 4660 payload bytes.
  size_t pos = 0;
  while (pos < got.size()) {
    check(got.size() - pos >= kFrameOverhead && got[pos] == kStx);
    const size_t n = got[pos + 1] | static_cast<size_t>(got[pos + 2]) << 8;
    check(n <= max_payload && pos + n + kFrameOverhead <= got.size());
    pos += n + kFrameOverhead;
  }
}

// Joins a host end, with the composer under test on it, to a plain device end in memory. It plays
// the input in from the device side and, for HID, also writes it from the host side to check the
// reports that come out.
void layer(bool hid, const uint8_t* data, size_t n) {
  K_event_loop_t* el = world().el;
  const K_io_memory_opts_t opts = {K_IO_MEMORY_HID, 65, 65, 0, {}};
  K_io_t* host = nullptr;
  K_io_t* dev = nullptr;
  char err[64];
  if (K_io_memory_pair(hid ? &opts : nullptr, &host, &dev, err, sizeof err) != K_IO_OK) return;
  check(hid ? KD_idtech_add_hid_composer(host) : KD_idtech_add_serial_composer(host));
  Ends ends;
  K_io_add_to_loop(host, el, on_host, &ends);
  K_io_add_to_loop(dev, el, on_device, &ends);
  K_event_loop_run_until_idle(el);
  // HID input is cut at the report size. Serial input is cut at 1 to 17 bytes by its first byte,
  // which is also sent as data: 20 gives 20 % 17 + 1 = 4 bytes a read.
  const size_t cut = hid ? 65 : (n > 0 ? data[0] % 17 + 1 : 1);
  for (size_t pos = 0; pos < n; pos += cut) {
    std::vector<uint8_t> chunk(data + pos, data + std::min(n, pos + cut));
    // A short last chunk is padded with zeros to a full report: 100 input bytes go as one report
    // of 65 and one of 35 plus 30 zeros.
    if (hid) chunk.resize(65, 0);
    K_io_write(dev, chunk.data(), chunk.size());
    // Running the loop after each write lets the layer handle a partial frame before the next
    // piece arrives.
    K_event_loop_run_until_idle(el);
  }
  whole_frames(ends.host, hid ? kMaxHidMessage : kMaxSerialPayload);
  if (hid) {
    K_io_write(host, data, n);
    K_event_loop_run_until_idle(el);
    size_t payload = 0;
    for (const std::vector<uint8_t>& r : ends.device) {
      // A report is a zero byte, a count byte and up to 63 payload bytes, 65 in all. The mask
      // leaves the top bit of the count byte out of the count.
      check(r.size() == 65 && r[0] == 0 && (r[1] & 0x7F) <= 63);
      payload += r[1] & 0x7F;
    }
    // The counts must add up to what the host wrote. A write of 100 bytes, for example, needs at
    // least two reports, such as 63 + 37.
    check(payload == n);
  }
  K_io_destroy(host);
  K_io_destroy(dev);
  // The loop outlives this call and the callbacks hold the address of the local ends, so leftover
  // events are drained before it goes out of scope.
  K_event_loop_run_until_idle(el);
}

// Runs four reply readers on both devices. Each run gets a fresh result and its own parser over
// the same bytes, since a reader may consume its parser.
void replies(const uint8_t* data, size_t n) {
  for (KD_dev_t* dev : {world().augusta, world().spectrum}) {
    KD_messaging_idtech_t* m = messenger(dev);
    const uint16_t accepted[] = {0x6A01};
    const uint16_t fatal[] = {0x9041};
    for (int which = 0; which < 4; ++which) {
      fresh(dev);
      // The messenger belongs to a long-lived device, so its resend count is set anew, to 0
      // through 3, rather than carried over from the last run.
      m->resend_count = n > 0 ? data[0] % 4 : 0;
      K_parser_t* p = K_parser_create(data, n);
      uint16_t code = 0;
      int s = 0;
      switch (which) {
        case 0:
          s = KD_nga_handle_acknak_byte_ext(p, dev, "op", m, accepted, 1, fatal, 1, &code);
          break;
        case 1:
          s = KD_nga_handle_swipe_response(p, dev, "op", m);
          break;
        case 2:
          s = KD_nga_ignore_swipe_response(p, dev, "op", m);
          break;
        default: {
          // The second byte starts the count at 0 to 4, which covers values below, at and above
          // the 3 passed in the call.
          uint32_t count = n > 1 ? data[1] % 5 : 0;
          s = KD_nga_handle_acknak_byte_swipe(p, dev, "op", nullptr, &count, 3);
          // When card data is reported, the count must have been put back to zero.
          check(s != kSwipeCardData || count == 0);
        }
      }
      check(s == K_STATE_MACHINE_NEXT || s == K_STATE_MACHINE_ERROR || s == K_STATE_MACHINE_WAIT ||
            s == kSwipeCardData);
      if (s == K_STATE_MACHINE_ERROR) failure_reported(dev);
      K_parser_destroy(p);
    }
  }
}

void output_message(const uint8_t* data, size_t n) {
  KD_dev_t* dev = world().augusta;
  fresh(dev);
  K_parser_t* p = K_parser_create(data, n);
  std::vector<KD_idtech_msgtag_t> tags;
  std::vector<std::string> texts;
  if (KD_nga_parse_output_message(p, dev, "op", &tags, &texts)) {
    // The two lists are parallel: each tag has its text at the same index.
    check(tags.size() == texts.size());
    for (KD_idtech_msgtag_t t : tags) check(t >= 0 && t <= 43);
  } else {
    failure_reported(dev);
  }
  K_parser_destroy(p);
}

void tlvs(const uint8_t* data, size_t n) {
  K_parser_t* p = K_parser_create(data, n);
  while (K_parser_remaining(p) > 0) {
    const size_t before = K_parser_remaining(p);
    const auto t = KD_idtech_read_next_tlv_strdup(p);
    if (!t) {
      // A failed read must leave the parser where it was; the loop then stops, as another try
      // would see the same bytes.
      check(K_parser_remaining(p) == before);
      break;
    }
    // The text is the hex of exactly the bytes consumed, two digits each: a TLV of 9A 01 05 takes
    // three bytes and gives six digits.
    check(t->text.size() == 2 * (before - K_parser_remaining(p)));
    // The text begins with the tag and has room for the value too; the digits left over belong to
    // the length.
    check(t->text.rfind(t->tag, 0) == 0 && t->text.size() >= t->tag.size() + t->value.size());
  }
  K_parser_destroy(p);
}

void processors(bool start, const uint8_t* data, size_t n) {
  for (KD_dev_t* dev : {world().augusta, world().spectrum}) {
    fresh(dev);
    // The devices keep their state between inputs, so this entry is written again before each run
    // to give the processors the same starting point.
    K_store_set_str(dev->state, 1, "4f07a0000000031010");
    K_parser_t* p = K_parser_create(data, n);
    if (start) {
      // The low bit of the first byte picks the interface mask, 3 or 2, and the byte is still
      // parsed as data. Empty input uses 2.
      const KD_interface_t ifaces = n > 0 && (data[0] & 1) ? 3 : 2;
      const int r = KD_idtech_process_start_payment_result(dev, p, 2, 3, 1, ifaces);
      check(r >= kStartFailed && r <= kStartChip);
      if (r == kStartFailed) failure_reported(dev);
      if (r == kStartChip) check(K_hash_dict_get(dev->result, "needcontinue") != nullptr);
    } else {
      if (!KD_idtech_process_continue_payment_result(dev, p, 1, 4)) failure_reported(dev);
      // The complete processor needs the bytes from the start, so the parser is rebuilt. The
      // result is reset as well, or an error left by the continue step could pass for its own.
      K_parser_destroy(p);
      p = K_parser_create(data, n);
      fresh(dev);
      if (!KD_idtech_process_complete_payment_result(dev, p, 4)) failure_reported(dev);
    }
    K_parser_destroy(p);
  }
}

void augusta_output_message(const uint8_t* data, size_t n) {
  KD_dev_t* dev = world().augusta;
  fresh(dev);
  K_parser_t* p = K_parser_create(data, n);
  std::vector<KD_idtech_msgtag_t> tags;
  const int r = KD_augusta_check_for_output_message(p, dev, "op", &tags, nullptr);
  check(r >= kOutMenu && r <= kOutNone);
  // When no output message is found, nothing may be consumed, so that the caller can still read
  // the bytes as another reply.
  if (r == kOutNone) check(K_parser_remaining(p) == n);
  if (r == kOutFailed) failure_reported(dev);
  if (r == kOutClearScreen) check(tags.empty());
  K_parser_destroy(p);
}

void card_status(const uint8_t* data, size_t n) {
  K_parser_t* p = K_parser_create(data, n);
  bool seated = false;
  // Only an empty reply fails. Otherwise bit 1 of the first byte decides: 0x02 or 0x03 means
  // seated, 0x01 does not.
  check(augusta_card_seated(p, &seated) == (n > 0));
  if (n > 0) check(seated == ((data[0] & 0x02) != 0));
  K_parser_destroy(p);
}

void bootloader(const uint8_t* data, size_t n) {
  const std::span<const uint8_t> bytes(data, n);
  BootloaderStatus st;
  const char* error = nullptr;
  if (read_bootloader_status(bytes, &st, &error)) {
    // An accepted status has the exact size and a block size that is a nonzero multiple of 1024.
    check(n == kBootloaderStatusSize && st.block_size >= 1024 && st.block_size % 1024 == 0);
  } else {
    check(error != nullptr);
  }
  // The input as a firmware file, sent in blocks of 1024 bytes until the footer.
  FirmwareFile f;
  std::string why;
  if (!check_firmware_file(bytes, "Augusta", &f, &why)) {
    check(!why.empty());
    return;
  }
  FirmwareProgress prog;
  prog.block_size = 1024;
  prog.address = f.address;
  // Counts the file header plus each step of the offset, to be held against the file size at the
  // end.
  size_t sent = kFwHeaderSize;
  for (int i = 0; i < 1000 && prog.offset < n; ++i) {
    FirmwareBlock b;
    const size_t before = prog.offset;
    if (!next_firmware_block(bytes, &prog, &b)) break;
    // Each block must move the offset forward without passing the end of the file, and its hex
    // must hold whole bytes.
    check(prog.offset > before && prog.offset <= n && b.hex.size() % 2 == 0);
    sent += prog.offset - before;
  }
  check(sent <= n);
}

// The Spectrum Pro's readers: header, body field, output message, reader status, device
// information (both forms), the PIN entry's reply, the input answer, the L100 bootloader's
// status, the L100 and reader firmware files, and key messages.
void spectrum_readers(unsigned which, const uint8_t* data, size_t n) {
  namespace sp = kd::idtech::sp;
  KD_dev_t* dev = world().spectrum;
  fresh(dev);
  K_parser_t* p = K_parser_create(data, n);
  const char* error = nullptr;
  switch (which) {
    case 0: {
      // The subcommand is the first two input bytes, high byte first, so that a matching header
      // can be reached: 01 02 gives 0x0102.
      const uint16_t sub = n > 1 ? static_cast<uint16_t>(data[0] << 8 | data[1]) : 0;
      const bool ok = sp::consume_header(p, 0x27, sub);
      // A subcommand above 0xFF makes the header one byte longer. With 10 bytes, 0x0102 leaves 6
      // and 0x0012 leaves 7.
      check(!ok || K_parser_remaining(p) + (sub > 0xFF ? 4 : 3) == n);
      break;
    }
    case 1: {
      std::string f;
      while (sp::parse_field(p, &f)) check(f.size() <= n);
      // The call that ends the loop must also clear the field, so no text from the previous one
      // remains.
      check(f.empty());
      break;
    }
    case 2: {
      std::vector<KD_idtech_msgtag_t> tags;
      std::vector<std::string> texts;
      const int r = sp::check_for_output_message(p, dev, "op", &tags, &texts);
      check(r >= 0 && r <= sp::kNotOutputMessage);
      // Status 5 is the failing one here, and it must leave a code and an error text.
      if (r == 5) failure_reported(dev);
      if (r == sp::kNotOutputMessage) check(K_parser_remaining(p) == n);
      break;
    }
    case 3: {
      sp::ReaderStatus st;
      if (!sp::read_reader_status(p, &st, &error)) check(error != nullptr);
      break;
    }
    case 4:
    case 5: {
      sp::DeviceFields f;
      if (sp::read_device_fields(p, which == 5, &f, &error)) {
        check(!f.fwver.empty() && !f.app.empty() && !f.model.empty());
      } else {
        check(error != nullptr);
      }
      break;
    }
    case 6: {
      sp::PinReply r;
      if (sp::read_pin_reply(p, &r, &error)) {
        // A reply without a PIN entry may leave these empty; one with an entry needs both the KSN
        // and the block.
        check(!r.entered || (!r.ksn.empty() && !r.block.empty()));
      } else {
        check(error != nullptr);
      }
      break;
    }
    case 7: {
      const std::optional<std::string> digits = kd::idtech::KD_nga_parser_read_numeric(p);
      if (digits.has_value()) {
        // Success takes the whole input and gives at least one digit, with F never among them.
        // Failure must consume nothing.
        check(!digits->empty() && K_parser_remaining(p) == 0);
        for (char c : *digits) check(std::isxdigit(static_cast<unsigned char>(c)) && c != 'F' && c != 'f');
      } else {
        check(K_parser_remaining(p) == n);
      }
      break;
    }
    case 8: {
      BootloaderStatus st;
      if (sp::read_pinpad_bootloader_status(p, &st, &error)) {
        check(n == kBootloaderStatusSize && st.version.size() == 7);
      } else {
        check(error != nullptr);
      }
      // The reply is used up whether or not it was accepted.
      check(K_parser_remaining(p) == 0);
      break;
    }
    case 9: {
      // The input as an L100 file, and as a reader file under the name its first bytes give.
      FirmwareFile f;
      std::string why;
      const bool ok = check_firmware_file(std::span(data, n), "SmartPIN L100", &f, &why);
      // The reason is filled in exactly when the file is refused.
      check(ok == why.empty());
      if (sp::reader_firmware_size_error(n) == nullptr) {
        check(n > 256 && sp::reader_firmware_blocks(n) >= 1);
        // The name is built by length, so it may hold zero or unprintable bytes. The size check
        // above guarantees more than 256 bytes, so it takes 24 here.
        const std::string name(reinterpret_cast<const char*>(data), std::min<size_t>(n, 24));
        const std::string start = sp::reader_firmware_start_hex(name, static_cast<uint32_t>(n));
        check(start.size() % 2 == 0 && start.size() >= 26);
      }
      break;
    }
    default: {
      const int b = sp::button_from_peek(p);
      // A peek must not consume input, and whatever value it gives must also have a name.
      check(K_parser_remaining(p) == n && b >= sp::kNone && b <= sp::kQuestion);
      check(sp::button_to_string(b) != nullptr);
    }
  }
  K_parser_destroy(p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  world();
  const uint8_t* rest = data + 1;
  const size_t n = size - 1;
  // First bytes 0xF0 to 0xFF choose among the Spectrum Pro cases 0 to 15, of which 10 to 15 share
  // the button reader. Lower values are taken modulo 11, so 16 runs the TLV reader. The rest may
  // be empty, which is why readers test n before they look at a byte.
  if (data[0] >= 0xF0) {  // the Spectrum Pro's readers
    spectrum_readers(data[0] - 0xF0u, rest, n);
    return 0;
  }
  switch (data[0] % 11) {
    case 0:
      frames(rest, n);
      break;
    case 1:
      layer(true, rest, n);
      break;
    case 2:
      layer(false, rest, n);
      break;
    case 3:
      replies(rest, n);
      break;
    case 4:
      output_message(rest, n);
      break;
    case 5:
      tlvs(rest, n);
      break;
    case 6:
      processors(true, rest, n);
      break;
    case 7:
      processors(false, rest, n);
      break;
    case 8:
      augusta_output_message(rest, n);
      break;
    case 9:
      card_status(rest, n);
      break;
    default:
      bootloader(rest, n);
      break;
  }
  return 0;
}
