// The MSR block reader on blocks from the simulator's builder: clear, TDES, AES and TransArmor
// blocks, their serial number, KSN and MAC fields, and every refusal.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/idtech_nga/msr.h"
#include "drivers/idtech_nga/tests/nga_fixture.h"

namespace {

using namespace kd::idtech;
using ngasim::MsrSpec;

constexpr char kTrack1[] = "%B4111111111111111^TEST/CARD^2512101?";
constexpr char kTrack2[] = ";4111111111111111=2512101?";
// The masked tracks are 35 and 24 characters long, counting the "*" after the start sentinel of
// track 1 and the one after each "?". The cipher text lengths expected below are worked out from
// these.
constexpr char kMasked1[] = "%*4111********1111^TEST/CARD^****?*";
constexpr char kMasked2[] = ";4111********1111=****?*";

// What one read gave: the code, the reason as a copy (empty if none was set) and the status
// values.
struct Got {
  KD_result_t code;
  std::string error;
  KD_idtech_swipe_status_t status;
};

// Feeds card blocks straight to the reader function, with no swipe on the wire. A test fills an
// MsrSpec, ngasim::msr_body() turns it into bytes, and read() runs KD_idtech_read_msr() on them.
// The outcome comes back in two places: the code, reason and status in Got, and the card fields
// through result().
class NgaMsr : public nga_test::NgaDevice {
 protected:
  void SetUp() override {
    NgaDevice::SetUp();
    start();
    // Some tests store a "serialnum" here for the reader to compare with, so the dictionary has to
    // exist.
    if (dev()->info == nullptr) dev()->info = K_hash_dict_create(8, 0);
  }
  // Reads the body after its encode type.
  Got read(const std::vector<uint8_t>& body) {
    // Tests call read() several times on one device; without this a field from the last block
    // could pass for one of this block.
    clear_result();
    // The body must hold at least the encode type byte, because its size minus one is taken here.
    // The type itself is checked apart, in NgaMsrFormat.
    K_parser_t* p = K_parser_create(body.data() + 1, body.size() - 1);
    Got g{};
    const char* why = nullptr;
    g.code = KD_idtech_read_msr(dev(), p, &why, &g.status);
    g.error = why != nullptr ? why : "";
    K_parser_destroy(p);
    return g;
  }
  // Gives both masked tracks and leaves the rest at the builder's defaults, which include a KSN.
  static MsrSpec encrypted(MsrSpec::Kind kind) {
    MsrSpec s;
    s.kind = kind;
    s.track1 = kMasked1;
    s.track2 = kMasked2;
    return s;
  }
};

TEST(NgaMsrFormat, EncodeTypes) {
  // The plus turns the byte into an int, so a failure prints a number and not a character.
  for (uint8_t t : {0x00, 0x01, 0x06, 0x80, 0x81}) EXPECT_TRUE(KD_idtech_msr_format_valid(t)) << +t;
  for (uint8_t t : {0x02, 0x82, 0x07, 0x15, 0xFF}) EXPECT_FALSE(KD_idtech_msr_format_valid(t)) << +t;
}

TEST(NgaMsrFormat, SchemeNames) {
  const char* names[] = {"NONE", "Veilstrand", "AES", "TransArmor", "Voltage", "VISA FPE",
                         "Verifone FPE"};
  // Scheme numbers start at 1, so names[0] is scheme 1. Zero and 8 lie just outside the range and
  // give "ERROR".
  for (uint32_t i = 0; i < 7; ++i) {
    EXPECT_STREQ(KD_idtech_e2e_to_string(i + 1), names[i]);
    EXPECT_EQ(KD_idtech_string_to_e2e(names[i]), i + 1);
  }
  EXPECT_STREQ(KD_idtech_e2e_to_string(0), "ERROR");
  EXPECT_STREQ(KD_idtech_e2e_to_string(8), "ERROR");
  // Names match in either case, and an unknown name gives 0, which is no scheme.
  EXPECT_EQ(KD_idtech_string_to_e2e("transarmor"), 4u);
  EXPECT_EQ(KD_idtech_string_to_e2e("DES"), 0u);
}

TEST_F(NgaMsr, ClearSwipeGivesBothTracksBySentinel) {
  MsrSpec s;
  s.track1 = kTrack1;
  s.track2 = kTrack2;
  const Got g = read(ngasim::msr_body(s));
  ASSERT_EQ(g.code, KD_RESULT_SUCCESS) << g.error;
  // The two tracks are joined with nothing between them; their own sentinels mark the border.
  EXPECT_EQ(result("trackdata"), std::string(kTrack1) + kTrack2);
  EXPECT_EQ(g.status.encryption, kE2eNone);
  EXPECT_EQ(result("e_trackdata"), "");

  s.track1 = "%%B4111111111111111^TEST/CARD^2512101?";  // a doubled start sentinel
  s.track2 = "";
  EXPECT_EQ(read(ngasim::msr_body(s)).code, KD_RESULT_SUCCESS);
  EXPECT_EQ(result("trackdata"), kTrack1);

  s.track1 = "";
  s.track2 = kTrack2;
  EXPECT_EQ(read(ngasim::msr_body(s)).code, KD_RESULT_SUCCESS);
  EXPECT_EQ(result("trackdata"), kTrack2);

  // Without the ";" in front the text is not known as a track. As it was the only one, the block
  // ends as an unsupported card and not as a device error.
  s.track2 = "4111111111111111=2512";
  const Got none = read(ngasim::msr_body(s));
  EXPECT_EQ(none.code, KD_RESULT_UNSUPPORTEDCARD);
  EXPECT_EQ(none.error,
            "unencrypted or masked+encrypted track data missing (need at least one track with both)");
}

TEST_F(NgaMsr, TdesBlockGivesMaskedTracksCipherAndKsn) {
  MsrSpec s = encrypted(MsrSpec::Kind::kTdes);
  s.serial = "Y123456789";
  // The stored number equals the one in the block, so the swap check lets it pass.
  K_hash_dict_insert(dev()->info, "serialnum", "Y123456789");
  const std::vector<uint8_t> body = ngasim::msr_body(s);
  const Got g = read(body);
  ASSERT_EQ(g.code, KD_RESULT_SUCCESS) << g.error;
  EXPECT_EQ(g.status.encryption, kE2eVeilstrand);
  EXPECT_EQ(g.status.encrypted_len[0], 40u);  // 35 rounded up to 8
  // 24 is already a multiple of 8, so nothing is added.
  EXPECT_EQ(g.status.encrypted_len[1], 24u);
  const std::string e = result("e_trackdata");
  // "%*" becomes "%B", the final "*" after "?" goes; the cipher text follows in lower case.
  const std::string masked = "%B4111********1111^TEST/CARD^****?;4111********1111=****?";
  // e_trackdata is the masked tracks joined, a bar, the cipher text of track 1, a bar, and that of
  // track 2.
  ASSERT_EQ(e.rfind(masked + "|", 0), 0u) << e;
  const size_t bar2 = e.find('|', masked.size() + 1);
  ASSERT_NE(bar2, std::string::npos);
  // Each cipher byte is written as two hex digits: 40 bytes give 80 and 24 give 48.
  EXPECT_EQ(bar2 - masked.size() - 1, 80u);
  EXPECT_EQ(e.size() - bar2 - 1, 48u);
  // The search starts after the masked part, since the card name in it has capitals from A to F.
  EXPECT_EQ(e.find_first_of("ABCDEF", masked.size()), std::string::npos);
  EXPECT_EQ(result("e_id"), "Veilstrand|ffff9876543210e00001");
}

TEST_F(NgaMsr, EncryptedLengthsBySchemeAndTheirKsn) {
  struct Case {
    const char* name;
    MsrSpec::Kind kind;
    std::string track1;
    uint32_t encryption;
    uint64_t enc_len;
    const char* e_id;
  };
  const std::string t75 = "%*" + std::string(71, '1') + "?*";  // 75 characters
  // A 75-character track gives 80 bytes whether it is rounded up to 8 or to 16. The 35-character
  // one tells the two apart: 48 for AES here, against 40 for TDES in the test above.
  const Case cases[] = {
      {"TDES 75", MsrSpec::Kind::kTdes, t75, kE2eVeilstrand, 80, "Veilstrand|ffff9876543210e00001"},
      {"AES 75", MsrSpec::Kind::kAes, t75, kE2eAes, 80, nullptr},
      {"AES 35", MsrSpec::Kind::kAes, kMasked1, kE2eAes, 48, nullptr},
      {"TransArmor 75", MsrSpec::Kind::kTransArmor, t75, kE2eTransArmor, 344,
       "TransArmor|ffff9876543210e0000142"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MsrSpec s;
    s.kind = c.kind;
    s.track1 = c.track1;
    // The AES cases must go without a KSN, because the reader refuses AES with one as unsupported.
    s.ksn = c.e_id != nullptr;
    const Got g = read(ngasim::msr_body(s));
    ASSERT_EQ(g.code, KD_RESULT_SUCCESS) << g.error;
    EXPECT_EQ(g.status.encryption, c.encryption);
    EXPECT_EQ(g.status.encrypted_len[0], c.enc_len);
    const std::string e = result("e_trackdata");
    // With only track 1 there is a single bar, and all after it is cipher text in hex.
    EXPECT_EQ(e.size() - e.find('|') - 1, 2 * c.enc_len);
    EXPECT_EQ(result("e_id"), c.e_id != nullptr ? c.e_id : "");
  }
}

TEST_F(NgaMsr, RefusalsWithTheirTexts) {
  struct Case {
    const char* name;
    MsrSpec spec;
    size_t cut;  // bytes cut off the end of the body
    KD_result_t code;
    const char* error;
  };
  // Starts from a block with both masked tracks and lets `change` alter it, so each case shows
  // only what sets it apart.
  auto spec = [](MsrSpec::Kind kind, auto change) {
    MsrSpec s;
    s.kind = kind;
    s.track1 = kMasked1;
    s.track2 = kMasked2;
    change(s);
    return s;
  };
  const auto same = [](MsrSpec&) {};
  // The cut picks the field that breaks, counted from the end. In the MAC cases 1 byte lands in
  // the KSN, 12 in the value before it and 15 in the length before that. With no KSN, the last 64
  // bytes are cipher text (40 + 24), so 30 stays inside it and 64 + 20 reaches into the masked
  // text. The long tracks are one over their limits: 1 + 39 + 1 = 41 and 1 + 78 + 1 = 80.
  const Case cases[] = {
      {"serial number of another reader",
       spec(MsrSpec::Kind::kTdes, [](MsrSpec& s) { s.serial = "Z999999999"; }), 0,
       KD_RESULT_DEVICE_SWAPPED,
       "Unexpected device swap! Device serial number in MSR card data doesn't match stored value."},
      {"serial number cut", spec(MsrSpec::Kind::kTdes, [](MsrSpec& s) {
         s.serial = "Y123456789";
         s.ksn = false;
       }), 3, KD_RESULT_DEVICE_ERROR, "device serial number was incorrectly formatted"},
      {"TDES without KSN", spec(MsrSpec::Kind::kTdes, [](MsrSpec& s) { s.ksn = false; }), 0,
       KD_RESULT_DEVICE_ERROR, "DUKPT KSN missing from card data"},
      {"TransArmor without key id",
       spec(MsrSpec::Kind::kTransArmor, [](MsrSpec& s) { s.ksn = false; }), 0,
       KD_RESULT_DEVICE_ERROR, "TransArmor KeyID missing from card data"},
      {"KSN cut", spec(MsrSpec::Kind::kTdes, same), 2, KD_RESULT_DEVICE_ERROR,
       "Auxiliary encryption info (KSN/KeyID) incorrectly formatted"},
      {"AES with a KSN", spec(MsrSpec::Kind::kAes, same), 0, KD_RESULT_DEVICE_UNSUPPORTED,
       "Unsupported encryption type"},
      {"Voltage with a KSN", spec(MsrSpec::Kind::kTdes, [](MsrSpec& s) { s.x_scheme = 1; }), 0,
       KD_RESULT_DEVICE_UNSUPPORTED, "Unsupported encryption type"},
      {"scheme 4", spec(MsrSpec::Kind::kTdes, [](MsrSpec& s) { s.x_scheme = 4; }), 0,
       KD_RESULT_DEVICE_UNSUPPORTED, "unrecognized card data encryption type"},
      {"scheme 7", spec(MsrSpec::Kind::kTdes, [](MsrSpec& s) { s.x_scheme = 7; }), 0,
       KD_RESULT_DEVICE_UNSUPPORTED, "unrecognized card data encryption type"},
      {"left-over byte", spec(MsrSpec::Kind::kTdes, [](MsrSpec& s) { s.extra = {0x00}; }), 0,
       KD_RESULT_DEVICE_ERROR, "Unrecognized additional card data at end of message."},
      {"MAC KSN cut", spec(MsrSpec::Kind::kTdes, [](MsrSpec& s) { s.mac = true; }), 1,
       KD_RESULT_DEVICE_ERROR, "MAC sent, but MAC DUKPT KSN is missing"},
      {"MAC value cut", spec(MsrSpec::Kind::kTdes, [](MsrSpec& s) { s.mac = true; }), 12,
       KD_RESULT_DEVICE_ERROR, "MAC sent, but MAC value is missing"},
      {"MAC length cut", spec(MsrSpec::Kind::kTdes, [](MsrSpec& s) { s.mac = true; }), 15,
       KD_RESULT_DEVICE_ERROR, "MAC sent, but MAC length is missing"},
      {"track 2 too long", spec(MsrSpec::Kind::kTdes, [](MsrSpec& s) {
         s.track2 = ";" + std::string(39, '4') + "?";
       }), 0, KD_RESULT_DEVICE_ERROR, "card data corrupted, track length 2 exceeds max (40 chars)"},
      {"track 1 too long", spec(MsrSpec::Kind::kTdes, [](MsrSpec& s) {
         s.track1 = "%" + std::string(78, 'B') + "?";
       }), 0, KD_RESULT_DEVICE_ERROR, "card data corrupted, track length 1 exceeds max (79 chars)"},
      {"cipher text cut", spec(MsrSpec::Kind::kTdes, [](MsrSpec& s) { s.ksn = false; }), 30,
       KD_RESULT_DEVICE_ERROR, "encrypted track data was incorrectly formatted"},
      {"masked text cut", spec(MsrSpec::Kind::kTdes, [](MsrSpec& s) { s.ksn = false; }), 64 + 20,
       KD_RESULT_DEVICE_ERROR, "masked track data was incorrectly formatted"},
      {"masked but not encrypted", spec(MsrSpec::Kind::kClear, same), 0, KD_RESULT_SUCCESS, ""},
  };
  // Only the first case, with its Z number, carries a full serial number that differs from this
  // one.
  K_hash_dict_insert(dev()->info, "serialnum", "Y123456789");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> body = ngasim::msr_body(c.spec);
    // The cut has to be smaller than the body, since the subtraction is unsigned and would wrap.
    body.resize(body.size() - c.cut);
    const Got g = read(body);
    EXPECT_EQ(g.code, c.code);
    EXPECT_EQ(g.error, c.error);
  }
}

TEST_F(NgaMsr, MacFieldsAreSkippedWhole) {
  MsrSpec s = encrypted(MsrSpec::Kind::kTdes);
  s.mac = true;
  const Got g = read(ngasim::msr_body(s));
  EXPECT_EQ(g.code, KD_RESULT_SUCCESS) << g.error;
  EXPECT_EQ(g.status.mac, 1u);
  // The MAC brings a KSN of its own; e_id must still show the one that belongs to the tracks.
  EXPECT_EQ(result("e_id"), "Veilstrand|ffff9876543210e00001");
}

TEST_F(NgaMsr, ShortHeadersNameWhatIsMissing) {
  struct Case {
    std::vector<uint8_t> body;  // the encode type first
    const char* error;
  };
  // Each body stops just before the field its text names. read() skips 0x80, so the first case
  // gives the reader nothing at all. In the second, 0x00 is the track status and two lengths
  // follow where three are needed. The third adds the last length, and the fourth the
  // cleared/masked status.
  const Case cases[] = {
      {{0x80}, "track status byte was missing"},
      {{0x80, 0x00, 0x10, 0x10}, "track lengths were missing"},
      {{0x80, 0x00, 0x10, 0x10, 0x00}, "cleared/masked status byte was missing"},
      {{0x80, 0x00, 0x10, 0x10, 0x00, 0x03}, "encrypted/hashed status byte was missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const Got g = read(c.body);
    EXPECT_EQ(g.code, KD_RESULT_DEVICE_ERROR);
    EXPECT_EQ(g.error, c.error);
  }
}

TEST_F(NgaMsr, TracksNeverReachTheLog) {
  MsrSpec clear;
  clear.track1 = kTrack1;
  clear.track2 = kTrack2;
  // The results are not looked at, because the test is only about what the two reads wrote to the
  // log.
  read(ngasim::msr_body(clear));
  MsrSpec tdes = encrypted(MsrSpec::Kind::kTdes);
  tdes.track1 = kTrack1;  // a reader that sent clear text as its masked tracks
  read(ngasim::msr_body(tdes));
  const std::string text = log();
  EXPECT_NE(text.find("card swipe status values"), std::string::npos);  // the log was on
  // Both the card number and the name are looked for, so a log line with just part of a track
  // would be caught as well.
  EXPECT_EQ(text.find("4111111111111111"), std::string::npos);
  EXPECT_EQ(text.find("TEST/CARD"), std::string::npos);
}

}  // namespace
