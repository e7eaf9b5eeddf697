// Fuzzes the readers of Ingenico terminal replies. The first byte selects the readers (0: the
// id reader, the status reader, the field splitter and the masked message log; 1 the 07. unit
// data; 2 the 61. readers of the stored serial, encryption, reboot time and settings; 3 the 63.
// file and 62. upload statuses; 4 the 29. language, 91. print, load id and card replies; 5 the
// 23. card-read reply and its card data under every encryption kind; 6 the EMV tag text to TLV
// and back; 7 the encrypted and clear card data parsers; 8 the 31. PIN and 21. security-code
// replies, and the body as the host's answer to the kernel; 9 the 24., 21., 27. and 35. prompt
// replies; 10 the 23. and 87. keyed entry, its 21. codes, the 20. signature prompt and the 29.
// signature blocks; the 60. and 61. status and variable readers also take the 80. and 81. MAC,
// E2E identifier and credential readers under 4); the rest is framed input, STX payload ETX
// LRC, read frame by frame as the framed layer reads it.
// A log text must never be empty for a non-empty payload nor show a card-data value it hides; a
// reader that fails says why, one that succeeds leaves no failure; encrypted keys come together.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "../devices/drivers/ingenico_rba/card_data.h"
#include "../devices/drivers/ingenico_rba/messages.h"
#include "../devices/drivers/ingenico_rba/payment_replies.h"
#include "../devices/drivers/ingenico_rba/prompt_messages.h"
#include "../devices/drivers/ingenico_rba/replies.h"
#include "../devices/drivers/ingenico_rba/security_replies.h"
#include "../devices/drivers/ingenico_rba/tags.h"
#include "../devices/drivers/ingenico_upp/profile.h"
#include "kbase/frame.h"
#include "kbase/hash_dict.h"
#include "ktlv/tlv.h"

namespace {

// The trap ends the process at once, and unlike assert it stays in builds that define NDEBUG, so a
// broken rule stops the fuzzer on the input that led to it.
void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Takes the whole payload, id included, because it tests the id reader itself; the other readers
// get only what body_of leaves.
void base_readers(std::span<const uint8_t> payload) {
  size_t body = 0;
  const int id = kd::rba::read_id(payload, &body);
  check(id >= -1 && id <= 99);
  std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  if (id >= 0) {
    // An id that was read puts the body at offset 3, the same cut that body_of makes without
    // looking at the id.
    check(body == 3);
    const int status = kd::rba::read_status(text.substr(body));
    check(status >= -1 && status <= 99);
    size_t total = 0;
    // Each field counts one more than its size, for its separator, and the last field has none, so
    // the sum is the body size plus one. A body of "ab", a separator and "c" is 4 bytes and gives
    // 3 + 2 = 5; an empty body must still give one empty field, a sum of 1.
    for (std::string_view f : kd::rba::split(text.substr(body), kd::rba::kFs)) total += f.size() + 1;
    check(total == payload.size() - body + 1);
  }
  for (bool to_device : {false, true}) {
    const std::string log = kd::rba::message_log_text(to_device, payload);
    check(payload.empty() || !log.empty());
    // A 31. message from the terminal that has a body must be logged with a byte count
    // placeholder; the same payload sent to the device is not held to this.
    if (id == 31 && !to_device && payload.size() > 3) check(log.find("bytes>") != std::string::npos);
  }
}

// Drops the first three bytes whatever they are, so a reader also meets bodies that came under
// another id. A shorter payload gives an empty body. The result is a view into the payload and
// copies nothing.
std::string_view body_of(std::span<const uint8_t> payload) {
  std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  return text.size() >= 3 ? text.substr(3) : std::string_view();
}

// Both applications read the replies through the one core.
const kd::rba::Profile* const kProfiles[] = {&kd::rba::kRbaProfile, &kd::rba::kUppProfile};

void unit_data(std::string_view body) {
  for (const kd::rba::Profile* p : kProfiles) {
    // Both are made anew for each profile, so values or a failure text left by one cannot meet the
    // checks of the next.
    kd::rba::UnitData u;
    kd::rba::Failure f;
    const bool ok = kd::rba::read_unit_data(*p, body, &u, &f);
    check(ok == (f.code == KD_RESULT_SUCCESS));
    check(ok ? f.text.empty() : !f.text.empty());
    // The version must be strictly above the profile's minimum; one equal to it has to come back
    // as a failure.
    if (ok) check(u.model != 0 && u.version > p->min_version && u.version_text.size() == 6);
  }
}

void variables(std::string_view body) {
  std::string serial;
  for (bool swap : {false, true}) {
    if (kd::rba::read_stored_serial(body, swap, &serial)) check(serial.size() <= (swap ? 15u : 8u));
    // Runs whether or not the read succeeded, and serial keeps its text between passes, so the
    // stored form must come out at 8 characters from an empty, short or 15-character serial alike.
    check(kd::rba::serial_store_text(serial).size() == 8);
  }
  const kd::rba::VariableRead reads[] = {{2, 91, 1, 1, "s", "v"}, {1, 7, 2, 46, "s", "v"}};
  for (const kd::rba::VariableRead& r : reads) {
    // Starts below the allowed range, so a reader that reports success without writing the value
    // fails the check for v >= 0.
    int64_t v = -1;
    kd::rba::Failure f;
    if (kd::rba::read_numeric_variable(body, r, &v, &f)) {
      check(v >= 0 && f.text.empty());
    } else {
      check(!f.text.empty());
    }
  }
  for (const kd::rba::Profile* p : kProfiles) {
    for (uint32_t conn : {1u, 4u}) {
      bool need = false;
      std::vector<std::string> warnings;
      kd::rba::Failure f;
      const bool ok =
          kd::rba::check_settings(*p, {512, 230005, conn}, body, 29, &need, &warnings, &f);
      check(ok ? f.text.empty() : !f.text.empty());
      // A success that carries warnings must also set need; a failed check is free to leave it
      // either way.
      if (ok && !warnings.empty()) check(need);
    }
  }
  (void)kd::rba::read_loadid(body);
}

void files(std::string_view body) {
  uint64_t digit = 0;
  if (kd::rba::read_file_status(body, &digit)) check(digit <= 9);
  const std::string text = kd::rba::upload_status_text(body);
  // The text is empty exactly when the body starts with '0'. An empty body is not a success: it
  // must give a text, as "1" does.
  check(text.empty() == (!body.empty() && body[0] == '0'));
}

void small(std::string_view body) {
  // The answer is not checked here; these calls only show that any body can be compared under the
  // values 0 to 5.
  for (uint32_t lang = 0; lang < 6; ++lang) (void)kd::rba::language_matches(body, lang);
  const kd::rba::Failure f = kd::rba::print_status(body);
  check((f.code == KD_RESULT_SUCCESS) == f.text.empty());
  bool readable = false;
  if (kd::rba::card_inserted(body, &readable)) check(readable);
}

// 80., 81., and 61. of the E2E identifiers and the credentials: a success carries its values, a
// failure its text; a MAC is 8 characters.
void security(std::string_view body) {
  const kd::rba::MacReply g = kd::rba::read_mac_generate(body);
  check((g.fail.code == KD_RESULT_SUCCESS) == g.fail.text.empty());
  if (g.fail.code == KD_RESULT_SUCCESS) check(g.mac.size() == 8 && g.ksn.size() <= 20);
  // The expected MAC is cut from the body itself, since random input would hardly ever match a
  // fixed one and the success path would stay untested. A body of 5 characters yields an expected
  // value of only 4, which must then be refused, as success requires 8.
  const std::string_view mac = body.size() > 1 ? body.substr(1, 8) : std::string_view();
  for (std::string_view expected : {std::string_view("A1B2C3D4"), mac}) {
    const kd::rba::Failure f = kd::rba::read_mac_verify(body, expected);
    check((f.code == KD_RESULT_SUCCESS) == f.text.empty());
    if (f.code == KD_RESULT_SUCCESS) check(expected.size() == 8);
  }
  uint64_t status = 0;
  (void)kd::rba::read_status_digit(body, &status);
  for (bool exact : {false, true}) {
    if (kd::rba::variable_holds(body, 91, 15, "K1", exact)) check(!body.empty() && body[0] == '2');
  }
  std::string user;
  std::string password;
  kd::rba::read_credentials(body, &user, &password);
  // Reading body[0] relies on the reader leaving both strings empty for an empty body.
  if (!user.empty() || !password.empty()) check(body[0] == '2');
}

// A kind has to be listed here to be tried by card_reply, card_parsers and keyed_and_signature;
// tag_text_of keeps its own shorter list.
constexpr uint32_t kKinds[] = {
    kd::rba::kEncUnsupported, kd::rba::kEncNone,  kd::rba::kEncVeilstrand, kd::rba::kEncTransArmor,
    kd::rba::kEncOnGuard,     kd::rba::kEncDukpt, kd::rba::kEncOnGuardSde};

// The scheme's keys are written together or not at all.
void check_keys(const kd::rba::ResultKeys& keys) {
  const bool id = keys.count("e_id") != 0;
  // Either e_trackdata or e_account is enough beside e_id, so e_id alone fails, and so does either
  // of them without e_id.
  check(id == (keys.count("e_trackdata") != 0 || keys.count("e_account") != 0));
  for (const char* key : {"e_id", "e_trackdata", "e_account", "trackdata", "account"}) {
    const auto at = keys.find(key);
    // A missing key is fine, but a key that is present must hold a value.
    check(at == keys.end() || !at->second.empty());
  }
}

void card_reply(std::string_view body) {
  for (uint32_t kind : kKinds) {
    kd::rba::CardReply r;
    kd::rba::CardFailure f;
    if (!kd::rba::read_card_reply(body, kind, &r, &f)) {
      // An empty body is the sole reason this reader may fail; anything longer must be split into
      // a reply, even if its exit status then reports an error.
      check(body.empty() && !f.text.empty());
      continue;
    }
    f = kd::rba::card_exit_result(r);
    check((f.code == KD_RESULT_SUCCESS) == f.text.empty());
    if (r.rfid && f.code == KD_RESULT_FAILURE_ICC) __builtin_trap();
    // Card data is read only after a successful exit that says it has some. At that point f holds
    // a success with no text, so a text found after a failed read comes from read_card_data.
    if (f.code != KD_RESULT_SUCCESS || !r.has_card_data) continue;
    kd::rba::ResultKeys keys;
    if (kd::rba::read_card_data(kind, r.rest, &keys, &f)) {
      check(!keys.empty());
      check_keys(keys);
    } else {
      check(f.code == KD_RESULT_DEVICE_ERROR && !f.text.empty());
    }
  }
}

// Under the tag rules of one application.
void tag_text_of(const kd::rba::Profile* p, std::string_view body) {
  for (uint32_t kind : {kd::rba::kEncNone, kd::rba::kEncVeilstrand, kd::rba::kEncOnGuard,
                        kd::rba::kEncOnGuardSde}) {
    for (bool cless : {false, true}) {
      kd::rba::TagInput in;
      in.profile = p;
      in.encryption = kind;
      // The three contactless flags move together, so mixed settings are not tried. Quick chip is
      // set only for contact input under OnGuard.
      in.rfid = in.emv_cless = in.cless_extras = cless;
      in.quick_chip = !cless && kind == kd::rba::kEncOnGuard;
      kd::rba::TagOutput out;
      const KD_result_t code = kd::rba::tags_to_tlv(body, in, &out);
      check(code == out.code);
      check((code == KD_RESULT_SUCCESS) == out.err.empty());
      check(out.err.size() < 128);
      check_keys(out.keys);
      // UPP's card language texts never hold the "0" that names none.
      if (p->card_language_tags) {
        for (const std::string& text : out.languages) check(text != "0");
      }
      if (out.icc.empty()) continue;
      char err[128];
      K_hash_dict_t* d = K_tlv_parse_tlv(out.icc.c_str(), err, sizeof err);
      check(d != nullptr);  // what the conversion writes reads back as TLV
      // Quick chip output must leave out tag 8A, even when the input text carries it.
      if (in.quick_chip) check(K_tlv_tag_get_data_raw(d, "8A") == nullptr);
      K_hash_dict_destroy(d);
      std::string why;
      const std::optional<std::string> back =
          kd::rba::tlv_to_rba_tags(out.icc.c_str(), "9F06|*9A|95|9F34", &why);
      // The way back may refuse, but then it must say why. When it succeeds, each non-empty field
      // has to start with 'T', the form in which tags go to the terminal.
      if (back) {
        for (std::string_view item : kd::rba::split(*back, kd::rba::kFs)) {
          check(item.empty() || item[0] == 'T');
        }
      } else {
        check(!why.empty());
      }
    }
  }
}

void tag_text(std::string_view body) {
  for (const kd::rba::Profile* p : kProfiles) tag_text_of(p, body);
  // Here the raw body stands in for TLV text, not something the conversion wrote. It is copied to
  // gain a terminator, and as a C string it ends at the first zero byte.
  std::string why;
  (void)kd::rba::tlv_to_rba_tags(std::string(body).c_str(), "*8A|91|71|72", &why);
}

void card_parsers(std::string_view body) {
  // One body feeds three arguments: "AB|CD|EF" gives "AB", "CD" and "EF". Absent parts become
  // empty, and parts after the third are ignored.
  const std::vector<std::string_view> f = kd::rba::split(body, '|');
  const std::string_view data = f.empty() ? std::string_view() : f[0];
  const std::string_view ff1e = f.size() > 1 ? f[1] : std::string_view();
  const std::string_view ff1f = f.size() > 2 ? f[2] : std::string_view();
  for (uint32_t kind : kKinds) {
    kd::rba::ResultKeys keys;
    std::string err;
    if (kd::rba::parse_enc(kind, data, ff1e, ff1f, &keys, &err)) {
      // Stricter than check_keys: success here needs e_trackdata, and e_account does not replace
      // it.
      check(keys.count("e_id") == 1 && keys.count("e_trackdata") == 1);
    } else {
      check(!err.empty() && keys.count("e_id") == 0);
    }
  }
  for (bool full : {false, true}) {
    for (bool exp : {false, true}) {
      kd::rba::ResultKeys keys;
      std::string err;
      const bool ok = kd::rba::parse_enc_onguard(body, full, exp, &keys, &err);
      check(ok ? err.empty() : !err.empty());
      check(err.size() < 128);
      // Checked after failures too, so a parser that gives up midway must not leave half of a key
      // set behind.
      check_keys(keys);
      if (keys.count("expdate")) check(keys["expdate"].size() == 4);
    }
  }
  kd::rba::ResultKeys keys;
  std::string err;
  if (!kd::rba::parse_clear_swipe(body, &keys, &err)) check(!err.empty());
  if (!kd::rba::parse_clear_keyed(body, true, &keys, &err)) check(!err.empty());
}

void pin_readers(std::string_view body) {
  for (bool dukpt : {false, true}) {
    const kd::rba::PinReply r = kd::rba::read_pin_reply(body, dukpt);
    if (r.code == KD_RESULT_SUCCESS) {
      check(r.text.empty() && !r.pin.empty() && r.pin.size() <= 31);
      // With DUKPT the key serial number has 16 or 20 characters; without it none may be reported.
      check(dukpt ? r.ksn.size() == 16 || r.ksn.size() == 20 : r.ksn.empty());
    } else {
      // A failed read must not hand out even part of a PIN.
      check(!r.text.empty() && r.pin.empty());
    }
  }
  const kd::rba::PinReply s = kd::rba::read_seccode_reply(body);
  check(s.code == KD_RESULT_SUCCESS ? !s.pin.empty() && s.pin.size() <= 20 : !s.text.empty());
  for (bool no_host : {false, true}) {
    std::string tags;
    std::string err;
    if (kd::rba::host_response_tags(body, no_host, &tags, &err)) {
      // No tags at all is right only for an empty body with a host; otherwise the text must open
      // with the response code, tag 8A. Without a host it opens with one fixed code, whatever the
      // body holds.
      check(tags.empty() ? body.empty() && !no_host : tags.rfind("T8A:", 0) == 0);
      if (no_host) check(tags.rfind("T8A:02:h5A33", 0) == 0);
    } else {
      check(!err.empty());
    }
  }
}

// A failure has a code and a text; a success neither.
void check_failure(bool ok, const kd::rba::Failure& f) {
  check(ok == (f.code == KD_RESULT_SUCCESS));
  check(ok == f.text.empty());
}

void prompt_replies(std::string_view body) {
  char sel = 0;
  kd::rba::Failure f;
  bool ok = kd::rba::read_selection(body, "Invalid response (%lld)", &sel, &f);
  check_failure(ok, f);
  if (ok) {
    uint32_t value = 0;
    for (uint32_t offered : {1u, 0x18u}) {
      kd::rba::Failure c;
      if (kd::rba::cardclass_of(sel, offered, &value, &c)) {
        // The class must be exactly one bit: 0x08 & 0x07 is 0 and passes, while 0x18 & 0x17 is
        // 0x10 and fails, so both offered bits cannot come back together.
        check(value != 0 && (value & (value - 1)) == 0 && value <= 0x10);
      }
    }
    bool yes = false;
    kd::rba::Failure y;
    check_failure(kd::rba::confirmed_of(sel, &yes, &y), y);
    int index = 0;
    kd::rba::Failure a;
    if (kd::rba::amount_choice_of(sel, &index, &a)) check(index >= -1 && index <= 2);
  }
  std::string text;
  kd::rba::Failure e;
  ok = kd::rba::read_entry(body, &text, &e);
  check_failure(ok, e);
  if (ok) {
    // The entry is the body less one leading status character, with nothing trimmed: a body of 4
    // characters gives a text of 3.
    check(text.size() + 1 == body.size());
    uint64_t amount = 0;
    kd::rba::Failure m;
    check_failure(kd::rba::read_amount(text, &amount, &m), m);
  }
  uint64_t index = 0;
  kd::rba::Failure l;
  ok = kd::rba::read_list_choice(body, &index, &l);
  check_failure(ok, l);
  // Zero less one wraps to UINT64_MAX in this type, so the check rejects an index obtained that
  // way.
  if (ok) check(index < UINT64_MAX);
}

void keyed_and_signature(std::string_view body) {
  for (uint32_t kind : kKinds) {
    for (uint32_t verify : {0u, 1u, 3u}) {
      kd::rba::ResultKeys keys;
      kd::rba::Failure f;
      const bool ok = kd::rba::read_keyed_account(body, kind, verify, &keys, &f);
      check_failure(ok, f);
      if (ok) check(!keys.empty());
      if (keys.count("expdate")) check(keys["expdate"].size() == 4);
    }
  }
  for (auto code : {kd::rba::KeyedCode::kCvv, kd::rba::KeyedCode::kZip}) {
    std::string value;
    kd::rba::Failure f;
    const bool ok = kd::rba::read_keyed_code(body, code, &value, &f);
    check_failure(ok, f);
    // The 15-character limit applies to the ZIP code alone; a CVV only has to be non-empty.
    if (ok) check(!value.empty() && (code == kd::rba::KeyedCode::kCvv || value.size() <= 15));
  }
  const kd::rba::Failure s = kd::rba::signature_status(body);
  check((s.code == KD_RESULT_SUCCESS) == s.text.empty());
  uint64_t blocks = 0;
  if (kd::rba::read_block_count(body, &blocks)) check(blocks > 0);
  for (uint64_t n : {0u, 9u}) {
    std::string_view bytes;
    kd::rba::Failure f;
    const kd::rba::BlockReply r = kd::rba::read_block(body, n, &bytes, &f);
    check((r == kd::rba::BlockReply::kFailed) == !f.text.empty());
    // Block data is what follows 8 characters of heading, so a 20-byte body must yield 12 bytes,
    // none lost or added.
    if (r == kd::rba::BlockReply::kData) check(bytes.size() + 8 == body.size());
  }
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
    // Too few bytes remain for a whole frame and no more will come, so the tail is dropped. Any
    // other result that is not a complete frame is stepped over by its length, and reading goes on
    // behind it.
    if (r == K_FRAME_INCOMPLETE) break;
    if (r == K_FRAME_COMPLETE) {
      const std::span<const uint8_t> payload(f.payload, f.payload_len);
      // The selector holds for every frame of the input and wraps at 11: 14 picks the same readers
      // as 3, and 11 the same as 0, which is the default case.
      switch (selector % 11) {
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
          security(body_of(payload));
          break;
        case 5:
          card_reply(body_of(payload));
          break;
        case 6:
          tag_text(body_of(payload));
          break;
        case 7:
          card_parsers(body_of(payload));
          break;
        case 8:
          pin_readers(body_of(payload));
          break;
        case 9:
          prompt_replies(body_of(payload));
          break;
        case 10:
          keyed_and_signature(body_of(payload));
          break;
        default:
          base_readers(payload);
          break;
      }
    }
    // The loop depends on both bounds: a zero length would never end it, and one above n would
    // wrap the unsigned count and send p past the input.
    check(f.length > 0 && f.length <= n);
    p += f.length;
    n -= f.length;
  }
  return 0;
}
