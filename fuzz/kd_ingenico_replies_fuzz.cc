// Fuzzes the readers of Ingenico terminal replies. The first byte selects the readers (0: the
// id reader, the status reader, the field splitter and the masked message log; 1 the 07. unit
// data; 2 the 61. readers of the stored serial, encryption, reboot time and settings; 3 the 63.
// file and 62. upload statuses; 4 the 29. language, 91. print, load id and card replies); the
// rest is framed input, STX payload ETX LRC, read frame by frame as the framed layer reads it.
// A log text must never be empty for a non-empty payload nor show a card-data value it hides; a
// reader that fails says why, one that succeeds leaves no failure.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "../devices/drivers/ingenico_rba/messages.h"
#include "../devices/drivers/ingenico_rba/replies.h"
#include "kbase/frame.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void base_readers(std::span<const uint8_t> payload) {
  size_t body = 0;
  const int id = kd::rba::read_id(payload, &body);
  check(id >= -1 && id <= 99);
  std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  if (id >= 0) {
    check(body == 3);
    const int status = kd::rba::read_status(text.substr(body));
    check(status >= -1 && status <= 99);
    size_t total = 0;
    for (std::string_view f : kd::rba::split(text.substr(body), kd::rba::kFs)) total += f.size() + 1;
    check(total == payload.size() - body + 1);
  }
  for (bool to_device : {false, true}) {
    const std::string log = kd::rba::message_log_text(to_device, payload);
    check(payload.empty() || !log.empty());
    if (id == 31 && !to_device && payload.size() > 3) check(log.find("bytes>") != std::string::npos);
  }
}

std::string_view body_of(std::span<const uint8_t> payload) {
  std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  return text.size() >= 3 ? text.substr(3) : std::string_view();
}

void unit_data(std::string_view body) {
  kd::rba::UnitData u;
  kd::rba::Failure f;
  const bool ok = kd::rba::read_unit_data(kd::rba::kRbaProfile, body, &u, &f);
  check(ok == (f.code == KD_RESULT_SUCCESS));
  check(ok ? f.text.empty() : !f.text.empty());
  if (ok) check(u.model != 0 && u.version > 99999 && u.version_text.size() == 6);
}

void variables(std::string_view body) {
  std::string serial;
  for (bool swap : {false, true}) {
    if (kd::rba::read_stored_serial(body, swap, &serial)) check(serial.size() <= (swap ? 15u : 8u));
    check(kd::rba::serial_store_text(serial).size() == 8);
  }
  const kd::rba::VariableRead reads[] = {{2, 91, 1, 1, "s", "v"}, {1, 7, 2, 46, "s", "v"}};
  for (const kd::rba::VariableRead& r : reads) {
    int64_t v = -1;
    kd::rba::Failure f;
    if (kd::rba::read_numeric_variable(body, r, &v, &f)) {
      check(v >= 0 && f.text.empty());
    } else {
      check(!f.text.empty());
    }
  }
  for (uint32_t conn : {1u, 4u}) {
    bool need = false;
    std::vector<std::string> warnings;
    kd::rba::Failure f;
    const bool ok = kd::rba::check_settings(kd::rba::kRbaProfile, {512, 230005, conn}, body, 29,
                                            &need, &warnings, &f);
    check(ok ? f.text.empty() : !f.text.empty());
    if (ok && !warnings.empty()) check(need);
  }
  (void)kd::rba::read_loadid(body);
}

void files(std::string_view body) {
  uint64_t digit = 0;
  if (kd::rba::read_file_status(body, &digit)) check(digit <= 9);
  const std::string text = kd::rba::upload_status_text(body);
  check(text.empty() == (!body.empty() && body[0] == '0'));
}

void small(std::string_view body) {
  for (uint32_t lang = 0; lang < 6; ++lang) (void)kd::rba::language_matches(body, lang);
  const kd::rba::Failure f = kd::rba::print_status(body);
  check((f.code == KD_RESULT_SUCCESS) == f.text.empty());
  bool readable = false;
  if (kd::rba::card_inserted(body, &readable)) check(readable);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t selector = data[0];
  const uint8_t* p = data + 1;
  size_t n = size - 1;
  while (n > 0) {
    K_frame_t f;
    const int r = K_frame_read(p, n, &f);
    if (r == K_FRAME_INCOMPLETE) break;
    if (r == K_FRAME_COMPLETE) {
      const std::span<const uint8_t> payload(f.payload, f.payload_len);
      switch (selector % 5) {
        case 1:
          unit_data(body_of(payload));
          break;
        case 2:
          variables(body_of(payload));
          break;
        case 3:
          files(body_of(payload));
          break;
        case 4:
          small(body_of(payload));
          break;
        default:
          base_readers(payload);
          break;
      }
    }
    check(f.length > 0 && f.length <= n);
    p += f.length;
    n -= f.length;
  }
  return 0;
}
