// The NGA frames, fields and code tables against the wire format and the texts the readers'
// protocol gives: expected bytes and texts are written out here, never made by the code.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/idtech_nga/codes.h"
#include "drivers/idtech_nga/frames.h"
#include "kbase/buf.h"
#include "kbase/codec.hpp"
#include "kbase/parser.h"

namespace {

using namespace kd::idtech;
using Bytes = std::vector<uint8_t>;

// Turns the hex text of a table row into bytes. Text that does not decode marks the test as
// failed, so a typing error in a row does not pass unnoticed.
Bytes hex(const char* text) {
  Bytes out;
  EXPECT_TRUE(k::hex_decode(text, &out).ok()) << text;
  return out;
}
// Copies the content out, so the result stays valid after the buffer is cleared or destroyed.
Bytes of(const K_buf_t* b) { return Bytes(K_buf_data(b), K_buf_data(b) + K_buf_len(b)); }

struct FakeDev {};  // the writer only checks that a device is given
FakeDev g_dev;
// Only the address is meant to be used. The object behind it has no fields, so code that read a
// device member through this pointer would read foreign memory.
KD_dev_s* dev() { return reinterpret_cast<KD_dev_s*>(&g_dev); }

// A frame is 02, the payload length in two bytes with the low one first, the payload, its LRC, its
// SUM and 03. For 01 02 03 the LRC is the XOR of the bytes, 00, and the SUM is their total, 06.
TEST(NgaFrameWriter, FramesPayloadAndRefusesWhatItCannotFrame) {
  K_buf_t* b = K_buf_create(16);
  const Bytes p = {0x01, 0x02, 0x03};
  ASSERT_TRUE(KD_nga_parser_wrap_message(dev(), b, p.data(), p.size()));
  EXPECT_EQ(of(b), hex("020300010203000603"));
  K_buf_clear(b);
  EXPECT_TRUE(KD_nga_parser_wrap_message(dev(), b, p.data(), 0));  // empty: no frame at all
  EXPECT_EQ(K_buf_len(b), 0u);
  // One byte more than the largest length, 65535, that the two length bytes can hold.
  const Bytes big(65536, 0x41);
  EXPECT_FALSE(KD_nga_parser_wrap_message(dev(), b, big.data(), big.size()));
  EXPECT_FALSE(KD_nga_parser_wrap_message(nullptr, b, p.data(), p.size()));
  EXPECT_FALSE(KD_nga_parser_wrap_message(dev(), nullptr, p.data(), p.size()));
  // The refusals must not leave half a frame in the buffer, since it would be sent along with the
  // next one.
  EXPECT_EQ(K_buf_len(b), 0u);
  K_buf_destroy(b);
}

// A good frame moves its payload to the output and leaves what follows it in the input. A refused
// one empties the input, and that includes an incomplete frame, so a caller must have collected
// the whole frame before it calls the reader.
TEST(NgaFrameReader, GoodFramesMoveAndBadOnesEmptyTheBuffer) {
  struct Case {
    const char* name;
    const char* in;
    int result;
    const char* payload;
    size_t left;  // bytes left in the input
  };
  // The smallest frame is six bytes: start, two for the length, LRC, SUM and end. In the second
  // row the seven bytes left are a complete frame with the payload 41. A length of 4 needs ten
  // bytes where the row has nine, so it counts as incomplete. The reader accepts an empty payload
  // although the writer produces no frame for one.
  const Case cases[] = {
      {"one frame", "020300010203000603", kFrameMoved, "010203", 0},
      {"two frames: the second stays", "020300010203000603020100414141" "03", kFrameMoved, "010203", 7},
      {"LRC right, SUM wrong", "020300010203000703", kFrameBadCheck, "", 0},
      {"LRC wrong", "020300010203010603", kFrameBadCheck, "", 0},
      {"last byte not ETX", "020300010203000604", kFrameNoEtx, "", 0},
      {"first byte not STX", "010300010203000603", kFrameNoStx, "", 0},
      {"shorter than a frame can be", "0203000102", kFrameIncomplete, "", 0},
      {"length past the bytes", "020400010203000603", kFrameIncomplete, "", 0},
      {"empty payload", "020000000003", kFrameMoved, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    K_buf_t* in = K_buf_create(32);
    K_buf_t* out = K_buf_create(32);
    const Bytes bytes = hex(c.in);
    K_buf_add(in, bytes.data(), bytes.size());
    EXPECT_EQ(KD_nga_parser_read_message(in, out), c.result);
    EXPECT_EQ(of(out), hex(c.payload));
    EXPECT_EQ(K_buf_len(in), c.left);
    K_buf_destroy(in);
    K_buf_destroy(out);
  }
  // Giving one buffer as both input and output is refused before anything is changed, as is a
  // missing input. This is the exception to the rule that refused input is emptied.
  K_buf_t* same = K_buf_create(8);
  // The size is passed explicitly because the frame contains zero bytes, at which a C string would
  // end.
  K_buf_add(same, "\x02\x00\x00\x00\x00\x03", 6);
  EXPECT_EQ(KD_nga_parser_read_message(same, same), kFrameIncomplete);
  EXPECT_EQ(K_buf_len(same), 6u);  // nothing touched
  EXPECT_EQ(KD_nga_parser_read_message(nullptr, same), kFrameIncomplete);
  EXPECT_EQ(K_buf_len(same), 6u);
  K_buf_destroy(same);
}

// The value is written as hex text with the low byte first, so 0x1234 becomes 3412. It must fit
// the width exactly as asked: 0x10000 does not go into two bytes and is refused, not cut.
TEST(NgaLengths, LittleEndianHexTextAndReads) {
  struct Case {
    uint64_t value;
    size_t n;
    const char* text;  // null: refused
  };
  // Widths from 1 to 8 bytes make sense for a 64-bit value; 0 and 9 are the first ones outside
  // that range and are refused.
  const Case cases[] = {
      {0x1234, 2, "3412"}, {0, 2, "0000"}, {0xFFFF, 2, "FFFF"}, {0x10000, 2, nullptr},
      {0x7C, 2, "7C00"},   {0x010203, 3, "030201"}, {0x01000000, 3, nullptr},
      {0x0102030405060708, 8, "0807060504030201"}, {1, 9, nullptr}, {1, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.value) + "/" + std::to_string(c.n));
    K_buf_t* b = K_buf_create(8);
    // The two-byte rows go through the short form of the function and the others through the one
    // with a width, so the table covers both.
    const bool ok = c.n == 2 ? KD_nga_write_len(b, c.value) : KD_nga_write_len_ex(b, c.value, c.n);
    ASSERT_EQ(ok, c.text != nullptr);
    if (ok) EXPECT_STREQ(K_buf_cstr(b), c.text);
    K_buf_destroy(b);
  }
  const Bytes two = {0x34, 0x12, 0x56};
  K_parser_t* p = K_parser_create(two.data(), two.size());
  uint16_t v = 0;
  EXPECT_TRUE(KD_nga_read_len(p, &v));
  EXPECT_EQ(v, 0x1234);
  // A failed read sets the result to 0 but does not consume the byte that is left.
  EXPECT_FALSE(KD_nga_read_len(p, &v));  // one byte left
  EXPECT_EQ(v, 0);
  uint64_t w = 7;
  // A width of 9 cannot fit the result. The refusal again leaves the position alone, which is why
  // the next read still finds 0x56.
  EXPECT_FALSE(KD_nga_read_len_ex(p, &w, 9));
  EXPECT_TRUE(KD_nga_read_len_ex(p, &w, 1));
  EXPECT_EQ(w, 0x56u);
  K_parser_destroy(p);
}

// The low two bits of the first status byte are flags and are taken out of the code: 51 05 gives
// 0x5005 with flag 0, and 02 10 gives 0x0010 with flag 1. The status text lookup expects the code
// in this cleaned form.
TEST(NgaResponseCode, StatusBytesAndTheirFlags) {
  struct Case {
    const char* name;
    const char* reply;
    bool search;
    bool ok;
    uint16_t code;
    bool flag0;
    bool flag1;
    size_t left;  // after the read
  };
  // Read in place, the two status bytes are consumed, so 5105AA leaves one byte. With the search,
  // the code is taken from behind DFEE25 02 and the position stays where it was, so all ten bytes
  // remain for the TLV reader. A failed read consumes nothing in either mode.
  const Case cases[] = {
      {"5105 read in place", "5105AA", false, true, 0x5005, true, false, 1},
      {"0210 sets flag 1", "0210", false, true, 0x0010, false, true, 0},
      {"one byte is too short", "51", false, false, 0, false, false, 1},
      {"searched behind DFEE25 02", "9F0201FFDFEE25020004", true, true, 0x0004, false, false, 10},
      {"search without DFEE25", "9F0201FF", true, false, 0, false, false, 4},
      {"DFEE25 cut short", "DFEE250200", true, false, 0, false, false, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes b = hex(c.reply);
    K_parser_t* p = K_parser_create(b.data(), b.size());
    uint16_t code = 0;
    bool f0 = false;
    bool f1 = false;
    ASSERT_EQ(KD_nga_read_response_code(p, c.search, &code, &f0, &f1), c.ok);
    // The code and flags are compared after a successful read alone; what a failed one leaves in
    // them is not part of the test.
    if (c.ok) {
      EXPECT_EQ(code, c.code);
      EXPECT_EQ(f0, c.flag0);
      EXPECT_EQ(f1, c.flag1);
    }
    EXPECT_EQ(K_parser_remaining(p), c.left);
    K_parser_destroy(p);
  }
}

// A numeric field is a digit count followed by the digits, two to a byte, with F filling an odd
// last half. Count 5 therefore takes (5 + 1) / 2 = 3 bytes.
TEST(NgaFields, NumericTextAndHexPrefix) {
  struct Case {
    const char* bytes;
    const char* digits;  // null: none
  };
  // In 0612345F the count claims six digits, so the F falls among them and the field is refused,
  // as F1 is in 02F1. A count of zero, or fewer bytes than the count needs, gives no result
  // either.
  const Case cases[] = {
      {"0512345F", "12345"}, {"04123456", "1234"}, {"0612345F", nullptr}, {"0000", nullptr},
      {"051234", nullptr},   {"02F1", nullptr},    {"01", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    const Bytes b = hex(c.bytes);
    K_parser_t* p = K_parser_create(b.data(), b.size());
    const auto got = KD_nga_parser_read_numeric(p);
    ASSERT_EQ(got.has_value(), c.digits != nullptr);
    if (got) {
      EXPECT_EQ(*got, c.digits);
      EXPECT_EQ(K_parser_remaining(p), 0u);
    } else {
      // A refused field leaves the parser where it was, so the caller can try to read the same
      // bytes as something else.
      EXPECT_EQ(K_parser_remaining(p), b.size());
    }
    K_parser_destroy(p);
  }
  // An expected prefix is consumed only if it matches completely. A mismatch, an odd number of
  // digits or a prefix longer than the rest leaves the position alone, so several commands can be
  // tried in turn. After 784602 one byte is left, and 0A0B would need two.
  const Bytes b = hex("7846020A");
  K_parser_t* p = K_parser_create(b.data(), b.size());
  EXPECT_TRUE(KD_nga_parser_consume_hex(p, ""));
  EXPECT_FALSE(KD_nga_parser_consume_hex(p, "7847"));
  EXPECT_FALSE(KD_nga_parser_consume_hex(p, "78460"));
  EXPECT_TRUE(KD_nga_parser_consume_hex(p, "784602"));
  EXPECT_EQ(K_parser_remaining(p), 1u);
  EXPECT_FALSE(KD_nga_parser_consume_hex(p, "0A0B"));
  // A reply too short for a code gives 0, which the result mapping further down turns into
  // KD_RESULT_GENERICFAIL.
  EXPECT_EQ(KD_nga_nak_err_code(p), 0);  // one byte: no code
  K_parser_destroy(p);
}

// One row per NAK code. The third member is set where the Augusta words a code differently from
// the Spectrum Pro: 0x9042, for example, concerns a DUKPT key on one and the LCL-KEK on the other.
struct NakText {
  uint16_t code;
  const char* text;
  const char* augusta;  // null: the same text
};
// The NAK texts as the protocol lists them.
const NakText kNakTexts[] = {
    {0x0100, "[General] Pinpad logs full, need to clear removal records", nullptr},
    {0x0300, "[General] Key type (TDES) of Session Key is not the same as the related Master Key", nullptr},
    {0x0400, "[General] Data encryption key or TransArmor certificate was not loaded", nullptr},
    {0x0410, "[General] Non-SRED device needs Load Manufacture Key and Firmware Key", nullptr},
    {0x0500, "[General] Key same / duplicate key detected", nullptr},
    {0x0501, "[General] Key is all zeros", nullptr},
    {0x0502, "[General] TR-31 format error", nullptr},
    {0x0700, "[General] Missing BDK for pairing MSR key", nullptr},
    {0x0701, "[General] Have BDK of pairing MSR key, but still can't pair due to missing PAN encryption key", nullptr},
    {0x0702, "[General] PAN is error", nullptr},
    {0x0703, "[General] Pairing failed", nullptr},
    {0x0704, "[General] MSR pairing key other error", nullptr},
    {0x0705, "[General] No internal MSR PAN (or internal MSR PAN is erased by timeout)", nullptr},
    {0x0F00, "[General] Encryption or decryption failed", nullptr},
    {0x1800, "[Data Err] Cancelled (programmatic)", nullptr},
    {0x1900, "[Data Err] Cancelled (button press)", nullptr},
    {0x2C02, "[ICC Err] No microprocessor ICC seated", nullptr},
    {0x2C06, "[ICC Err] No card seated", nullptr},
    {0x3005, "[Data Err] Pinpad removal detection not active", nullptr},
    {0x30FF, "[Data Err] Pinpad slave chip is not connected", nullptr},
    {0x5030, "[Bootloader] Timeout in work state 1, exiting bootloader mode", nullptr},
    {0x5031, "[Bootloader] Timeout in work state 2 (PCI device)", nullptr},
    {0x5032, "[Bootloader] Data error, resend current package data", nullptr},
    {0x5034, "[Bootloader] Application version error", nullptr},
    {0x5035, "[Bootloader] Erase or write flash failed", nullptr},
    {0x5036, "[Bootloader] Firmware checksum mismatch", nullptr},
    {0x5037, "[Bootloader] Device name error", nullptr},
    {0x5038, "[Bootloader] Encryption mode error (no firmware key loaded, only plaintext upgrades allowed)", nullptr},
    {0x5039, "[Bootloader] Firmware address error", nullptr},
    {0x5500, "[General] No RKI-KEK", nullptr},
    {0x5501, "[General] RKI-KEK STOP", nullptr},
    {0x5504, "[General] Validate authentication code error", nullptr},
    {0x5505, "[General] Encrypt or decrypt data failed", nullptr},
    {0x5506, "[General] New key type is not supported", nullptr},
    {0x5507, "[General] New key index is invalid", nullptr},
    {0x5508, "[General] Step error", nullptr},
    {0x5509, "[General] Remote key injection timeout (latest command)", nullptr},
    {0x550A, "[General] MAC error", nullptr},
    {0x550B, "[General] Key usage error", nullptr},
    {0x550C, "[General] Mode of use error", nullptr},
    {0x550F, "[General] Other error", nullptr},
    {0x6000, "[General] Save or config failed / or read config error, flash error", nullptr},
    {0x6200, "[General] No serial number", nullptr},
    {0x6201, "[General] No white list", nullptr},
    {0x6900, "[General] Invalid command - protocol is right, but task ID is invalid", nullptr},
    {0x6A00, "[General] Command unsupported by this device", nullptr},
    {0x6A01, "[General] Command unsupported when device is in its current state", nullptr},
    {0x6B00, "[General] Unknown/invalid parameter in command", nullptr},
    {0x6B10, "[General] ASN.1 data error", nullptr},
    {0x6C00, "[General] Unknown parameter (body of command longer than expected)", nullptr},
    {0x6D01, "[General] LED control error", nullptr},
    {0x7200, "[General] MKSK suspend or press passwords Error Suspend", nullptr},
    {0x7300, "[General] DUKPT exhausted (21 bit is 1)", nullptr},
    {0x7400, "[General] Device is busy", nullptr},
    {0x7500, "[General] Device is in diagnose mode", nullptr},
    {0x7600, "[General] Device is in transparent transmission mode", nullptr},
    {0x8031, "[EMV-L2 Err] Bad insert: wrong orientation or no chip", nullptr},
    {0x8100, "[Data Err] Timeout", nullptr},
    {0x8200, "[Data Err] Wrong operate step", nullptr},
    {0x8300, "[Data Err] Decode MSR error", nullptr},
    {0x8500, "[Data Err] No swipe MSR card", nullptr},
    {0x8B10, "[ICC Err] Error on power up: card inserted with wrong orientation or no chip", nullptr},
    {0x9031, "[General] Unknown command", nullptr},
    {0x9032, "[General] Wrong parameter", nullptr},
    {0x903A, "[General] Number of retries over limit", nullptr},
    {0x9040, "[State Err] Invalid manufacturing system data", nullptr},
    {0x9041, "[State Err] Not authenticated", nullptr},
    {0x9042, "[State Err] Invalid master DUKPT key", "[State Err] Invalid LCL-KEK"},
    {0x9043, "[State Err] Invalid MAC key", nullptr},
    {0x9044, "[State Err] Unknown (code reserved for future use)", nullptr},
    {0x9045, "[State Err] Unknown (code reserved for future use)", nullptr},
    {0x9046, "[State Err] Invalid data DUKPT key", nullptr},
    {0x9047, "[State Err] Invalid pin pairing DUKPT key", "[State Err] Do not support this key"},
    {0x9048, "[State Err] Invalid data pairing DUKPT key", nullptr},
    {0x9049, "[State Err] No nonce generated", nullptr},
    {0x904A, "[State Err] Not ready", nullptr},
    {0x904B, "[State Err] MSR data failed (no card data)", nullptr},
    {0x9050, "[Data Err] Invalid certificate", nullptr},
    {0x9051, "[Data Err] Duplicate detected", nullptr},
    {0x9052, "[Data Err] AT checks failed", "[Data Err] Invalid RKI-KEK"},
    {0x9053, "[Data Err] TR34 checks failed", nullptr},
    {0x9054, "[Data Err] TR31 checks failed", nullptr},
    {0x9055, "[Data Err] MAC checks failed", nullptr},
    {0x9056, "[Data Err] Firmware download failed", nullptr},
    {0x9057, "[Data Err] LCL-KEK exists", nullptr},
    {0x9060, "[Data Err] Log is full", nullptr},
    {0x9061, "[Data Err] Removal sensor unengaged", nullptr},
    {0x9062, "[Data Err] General hardware problem", nullptr},
    {0x9070, "[ICC Err] ICC communication timeout", nullptr},
    {0xF002, "[ICC Err] ICC communication timeout", nullptr},
    {0x9071, "[ICC Err] ICC data error (could be check sum failure)", nullptr},
    {0xF003, "[ICC Err] ICC data error (could be check sum failure)", nullptr},
    {0x9072, "[ICC Err] Smart card not powered up", nullptr},
    {0xE313, "[ICC Err] IO line low - card error after session start", nullptr},
    {0xF005, "[ICC Err] ICC encrypted C-APDU data structure length or format error", nullptr},
    {0xF200, "[EMV-L2 Err] No AID or no application data", nullptr},
    {0xF201, "[EMV-L2 Err] No terminal data", nullptr},
    {0xF202, "[EMV-L2 Err] Wrong TLV format", nullptr},
    {0xF203, "[EMV-L2 Err] AID list is full (max is 16)", nullptr},
    {0xF204, "[EMV-L2 Err] No CA keys", nullptr},
    {0xF205, "[EMV-L2 Err] invalid or missing RID for CA key", nullptr},
    {0xF206, "[EMV-L2 Err] invalid or missing index for CA key", nullptr},
    {0xF207, "[EMV-L2 Err] CA key list is full (max is 16)", nullptr},
    {0xF208, "[EMV-L2 Err] Wrong CA key hash", nullptr},
    {0xF209, "[EMV-L2 Err] Wrong transaction command format", nullptr},
    {0xF20A, "[EMV-L2 Err] Unexpected command", nullptr},
    {0xF20B, "[EMV-L2 Err] No CRL", nullptr},
    {0xF20C, "[EMV-L2 Err] CRL list is full (max is 90)", nullptr},
    {0xF20D, "[EMV-L2 Err] Tags 9F02, 9F03 and 9C are required to start EMV transaction, and some are missing", nullptr},
    {0xF20E, "[EMV-L2 Err] Invalid CA hash or encryption algorithm", nullptr},
    {0xF20F, "[EMV-L2 Err] No financial card", nullptr},
    {0xF210, "[EMV-L2 Err] Invalid CRL length", "[EMV-L2 Err] In encrypt result state, TLV total length exceeds maximum length"},
    {0xF211, "[EMV-L2 Err] ICC L2 is not in idle state", nullptr},
    {0xF212, "[EMV-L2 Err] Transaction type error", "[EMV-L2 Err] Transaction type error (you might've enabled quick chip KB mode by accident)"},
    {0xF213, "[EMV-L2 Err] Can't modify major bits in terminal configuration", nullptr},
};

// Reads each row once per reader type, with the Augusta falling back to the shared text where the
// row has none of its own. A new code needs a row here and in the driver's table.
TEST(NgaNakTexts, EveryCodeReadsAsListedForEachReader) {
  for (const NakText& r : kNakTexts) {
    // The trace prints the code in decimal, so a failure at 0x9047 is reported as 36935.
    SCOPED_TRACE(r.code);
    EXPECT_STREQ(KD_nga_err_code_to_string(r.code, KD_DEV_TYPE_IDTECH_SPECTRUM_PRO), r.text);
    EXPECT_STREQ(KD_nga_err_code_to_string(r.code, KD_DEV_TYPE_IDTECH_AUGUSTA),
                 r.augusta != nullptr ? r.augusta : r.text);
  }
  // An unlisted code still gives a text, so a caller can print the result without testing it for
  // null.
  EXPECT_STREQ(KD_nga_err_code_to_string(0x1234, KD_DEV_TYPE_IDTECH_AUGUSTA),
               "unrecognized NAK error code");
  // The NAK code arrives high byte first, unlike the lengths in the frames. The code 0x9047 is
  // chosen because its text differs between the readers, which shows that the device type is
  // passed on.
  const Bytes code = {0x90, 0x47};
  K_parser_t* p = K_parser_create(code.data(), code.size());
  EXPECT_STREQ(KD_nga_nak_to_string(p, KD_DEV_TYPE_IDTECH_AUGUSTA),
               "[State Err] Do not support this key");
  K_parser_destroy(p);
  // 0xF204 is in the list, so this text is caused by the reader type and not by the code.
  EXPECT_STREQ(KD_nga_err_code_to_string(0xF204, KD_DEV_TYPE_IDTECH_NEO),
               "unknown device, err_code_to_string() only supports ID TECH Spectrum Pro and Augusta");
}

// Groups the NAK codes into the results a caller acts on. Codes without a special meaning, 0 and
// 0xFFFF among them, end as KD_RESULT_GENERICFAIL.
TEST(NgaNakResults, CodesMapToTheirResults) {
  struct Case {
    uint16_t code;
    KD_result_t result;
  };
  // Neighbouring meanings can differ in result. A cancel by button, 0x1900, is KD_RESULT_CANCEL,
  // but the programmatic one, 0x1800, is a general failure. Missing application, terminal or key
  // data means the device is not loaded, while a full AID or key list is a device error.
  const Case cases[] = {
      {0x2C02, KD_RESULT_FAILURE_ICC}, {0x8031, KD_RESULT_FAILURE_ICC},
      {0x8B10, KD_RESULT_FAILURE_ICC}, {0x9070, KD_RESULT_FAILURE_ICC},
      {0x9071, KD_RESULT_FAILURE_ICC}, {0x9072, KD_RESULT_FAILURE_ICC},
      {0xE313, KD_RESULT_FAILURE_ICC}, {0xF002, KD_RESULT_FAILURE_ICC},
      {0xF003, KD_RESULT_FAILURE_ICC}, {0xF005, KD_RESULT_FAILURE_ICC},
      {0x8100, KD_RESULT_TIMEOUT},     {0x8200, KD_RESULT_CANNOTRUN},
      {0xF211, KD_RESULT_CANNOTRUN},   {0x8300, KD_RESULT_BADREAD},
      {0x8500, KD_RESULT_BADREAD},     {0x904B, KD_RESULT_BADREAD},
      {0xF200, KD_RESULT_DEVICENOTLOADED}, {0xF201, KD_RESULT_DEVICENOTLOADED},
      {0xF204, KD_RESULT_DEVICENOTLOADED}, {0x7300, KD_RESULT_DEVICE_ERROR},
      {0xF203, KD_RESULT_DEVICE_ERROR}, {0xF207, KD_RESULT_DEVICE_ERROR},
      {0x1900, KD_RESULT_CANCEL},      {0x1800, KD_RESULT_GENERICFAIL},
      {0x0000, KD_RESULT_GENERICFAIL}, {0xFFFF, KD_RESULT_GENERICFAIL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(KD_nga_err_code_to_result(c.code), c.result);
  }
}

// One row per EMV status code, with the flag bits already removed. These numbers are separate from
// the NAK codes: 0x3005 is an absent smartcard here but an inactive removal detection there, so a
// code must go to the lookup that matches its kind of reply.
struct StatusText {
  uint16_t code;
  const char* text;
};
// The EMV status texts as the protocol lists them.
const StatusText kStatusTexts[] = {
    {0x0000, "APPROVED (offline)"},
    {0x0001, "DECLINED (offline)"},
    {0x0002, "APPROVED"},
    {0x0003, "DECLINED"},
    {0x0004, "GO ONLINE"},
    {0x0005, "CALL YOUR BANK"},
    {0x0006, "NOT ACCEPTED"},
    {0x0007, "SUCCESSFUL MAGSWIPE (FALLBACK)"},
    {0x0008, "TIMEOUT"},
    {0x0010, "SUCCESSFUL EMV START (GO TO AUTH)"},
    {0x0011, "SUCCESSFUL MAGSWIPE (NON-EMV CARD)"},
    {0x0012, "CARD IN"},
    {0x1001, "INVALID ARG"},
    {0x1002, "FILE OPEN FAILED"},
    {0x1003, "FILE OPERATION FAILED"},
    {0x2001, "NOT ENOUGH MEMORY"},
    {0x3001, "SMARTCARD OK"},
    {0x3002, "SMARTCARD FAIL"},
    {0x3003, "SMARTCARD INIT FAILED"},
    {0x3004, "FALLBACK SITUATION"},
    {0x3005, "SMARTCARD ABSENT"},
    {0x3006, "SMARTCARD TIMEOUT"},
    {0x3007, "MSR FAILED"},
    {0x5001, "EMV PARSING TAGS FAILED"},
    {0x5002, "EMV DUPLICATE CARD DATA ELEMENT"},
    {0x5003, "EMV DATA FORMAT INCORRECT"},
    {0x5004, "EMV NO TERM APP"},
    {0x5005, "EMV NO MATCHING APP"},
    {0x5006, "EMV MISSING MANDATORY OBJECT"},
    {0x5007, "EMV APP SELECTION RETRY"},
    {0x5008, "EMV GET AMOUNT ERROR"},
    {0x5009, "EMV CARD REJECTED"},
    {0x5010, "EMV AIP NOT RECEIVED"},
    {0x5011, "EMV AFL NOT RECEIVED"},
    {0x5012, "EMV AFL LEN OUT OF RANGE"},
    {0x5013, "EMV SFI OUT OF RANGE"},
    {0x5014, "EMV AFL INCORRECT"},
    {0x5015, "EMV EXP DATE INCORRECT"},
    {0x5016, "EMV EFF DATE INCORRECT"},
    {0x5017, "EMV ISS COD TBL OUT OF RANGE"},
    {0x5018, "EMV CRYPTOGRAM TYPE INCORRECT"},
    {0x5019, "EMV PSE NOT SUPPORTED BY CARD"},
    {0x5020, "EMV USER SELECTED LANGUAGE"},
    {0x5021, "EMV SERVICE NOT ALLOWED"},
    {0x5022, "EMV NO TAG FOUND"},
    {0x5023, "EMV CARD BLOCKED"},
    {0x5036, "EMV CARD BLOCKED"},
    {0x5024, "EMV LEN INCORRECT"},
    {0x5025, "CARD COM ERROR"},
    {0x5026, "EMV TSC NOT INCREASED"},
    {0x5027, "EMV HASH INCORRECT"},
    {0x5028, "EMV NO ARC"},
    {0x5029, "EMV INVALID ARC"},
    {0x5030, "EMV NO ONLINE COMM"},
    {0x5031, "TRAN TYPE INCORRECT"},
    {0x5032, "EMV APP NO SUPPORT"},
    {0x5033, "EMV APP NOT SELECT"},
    {0x5034, "EMV LANG NOT SELECT"},
    {0x5035, "EMV NO TERM DATA"},
    {0x6001, "CVM TYPE UNKNOWN"},
    {0x6002, "CVM AIP NOT SUPPORTED"},
    {0x6003, "CVM TAG 8E MISSING"},
    {0x6004, "CVM TAG 8E FORMAT ERROR"},
    {0x6005, "CVM CODE IS NOT SUPPORTED"},
    {0x6006, "CVM COND CODE IS NOT SUPPORTED"},
    {0x6007, "NO MORE CVM"},
    {0x6008, "PIN BYPASSSED BEFORE"},
    {0x7001, "PK BUFFER SIZE TOO BIG"},
    {0x7002, "PK FILE WRITE ERROR"},
    {0x7003, "PK HASH ERROR"},
    {0x8001, "NO CARDHOLDER CONFIRMATION"},
    {0x8002, "GET ONLINE PIN"},
};

// Compares the texts exactly as listed, spelling included, because they must equal what the
// protocol gives. Two codes may share a text, as 0x5023 and 0x5036 do.
TEST(NgaStatusTexts, EveryCodeReadsAsListed) {
  for (const StatusText& r : kStatusTexts) {
    SCOPED_TRACE(r.code);
    EXPECT_STREQ(KD_nga_response_code_to_string(r.code), r.text);
  }
  // 0x0009 lies in the gap between 0x0008 and 0x0010 and 0x9999 beyond the last row. Both must
  // give the placeholder and not the text of a neighbour.
  EXPECT_STREQ(KD_nga_response_code_to_string(0x0009), "<UNKNOWN>");
  EXPECT_STREQ(KD_nga_response_code_to_string(0x9999), "<UNKNOWN>");
}

// Follows a display message in its two steps: the reader's code becomes a message tag, and the tag
// with a language becomes the text to show.
TEST(NgaDisplayTags, CodesMapToTagsAndTexts) {
  struct Case {
    uint8_t code;
    int tag;
  };
  // In the low range code and tag are the same number, up to 0x27, which is 39. The codes 0x40 to
  // 0x42 become the tags 40 to 42, so there the hex digits and not the value carry over. 0x43
  // shares tag 39 with 0x27, and codes outside these ranges give tag 0.
  const Case cases[] = {{0x00, 0},  {0x01, 1},  {0x11, 17}, {0x27, 39}, {0x28, 0}, {0x3F, 0},
                        {0x40, 40}, {0x41, 41}, {0x42, 42}, {0x43, 39}, {0x44, 0}, {0xFF, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(KD_idtech_code_to_msgtag(c.code), c.tag);
  }
  struct Text {
    int tag;
    KD_lang_t lang;
    const char* text;
  };
  // A language without texts of its own, such as German or Italian, falls back to English. French
  // and Spanish do not fall back for a single missing tag: 40 in French and 41 in Spanish give
  // "<NULL>" although English has a text for both. Tag 43, one past the last message, reads
  // "<CUSTOM>".
  const Text texts[] = {
      {0, KD_LANG_EN, "<NULL>"},         {1, KD_LANG_EN, "AMOUNT"},
      {14, KD_LANG_EN, "USE CHIP READER"}, {17, KD_LANG_EN, "PLEASE WAIT..."},
      {26, KD_LANG_EN, "PROCESSING..."}, {38, KD_LANG_EN, "CAPK HASH VALUE FAIL"},
      {40, KD_LANG_EN, "TRY SWIPE AGAIN"}, {41, KD_LANG_EN, "LAST SWIPE TRY"},
      {42, KD_LANG_EN, "INSERT AGAIN"},  {43, KD_LANG_EN, "<CUSTOM>"},
      {17, KD_LANG_FR, "ATTENDRE..."},   {17, KD_LANG_ES, "POR FAVOR ESPERE"},
      {39, KD_LANG_FR, "RETIRER LA CARTE"}, {39, KD_LANG_ES, "RETIRE LA TARGETA"},
      {42, KD_LANG_FR, "INSERER VOTRE CARTE"}, {42, KD_LANG_ES, "INTENTE ICC DE NEUVO"},
      {40, KD_LANG_FR, "<NULL>"},        {41, KD_LANG_ES, "<NULL>"},
      {17, KD_LANG_DE, "PLEASE WAIT..."}, {39, KD_LANG_IT, "REMOVE CARD"},
  };
  for (const Text& t : texts) {
    SCOPED_TRACE(std::to_string(t.tag) + "/" + std::to_string(t.lang));
    EXPECT_STREQ(KD_idtech_msgtag_to_str(t.tag, t.lang), t.text);
  }
}

// Sorts the NAK that ends a swipe into three classes. This is a separate decision from the result
// mapping above: 0x8300, 0x8500 and 0x904B are all KD_RESULT_BADREAD there, yet here 0x8300 is
// fatal and the other two count as not swiped.
TEST(NgaSwipeClasses, NotSwipedFatalOrTransient) {
  for (uint16_t c : {0x8500, 0x904B}) EXPECT_EQ(swipe_nak_to_status(c), SwipeClass::kNotSwiped) << c;
  // These are the timeout, the operating step and decoding errors, missing authentication, invalid
  // keys and the exhausted DUKPT key.
  for (uint16_t c : {0x8100, 0x8200, 0x8300, 0x9041, 0x9042, 0x9043, 0x9046, 0x9047, 0x9048, 0x7300}) {
    EXPECT_EQ(swipe_nak_to_status(c), SwipeClass::kFatal) << c;
  }
  // Codes not named in the other two classes are transient, including 0 and the reserved 0x9044,
  // which sits in the middle of the fatal key errors. A range test from 0x9041 to 0x9048 would
  // therefore be too wide.
  for (uint16_t c : {0x0000, 0x9044, 0xF204, 0x6A00}) {
    EXPECT_EQ(swipe_nak_to_status(c), SwipeClass::kTransient) << c;
  }
}

}  // namespace
