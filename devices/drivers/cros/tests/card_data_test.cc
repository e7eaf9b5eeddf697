// Swipe data and application lists, pure.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/cros/app_select.h"
#include "drivers/cros/swipe_data.h"
#include "drivers/cros/tests/test_bytes.h"
#include "kbase/checksum.h"

namespace cros_card_data_test {

using cros_test::bytes_of;

// Swipe data of the given bitmap and fields, CRC appended.
std::vector<uint8_t> swipe(const std::string& hex_fields) {
  // The five bytes 00 to 04 stand ahead of the field bitmap, so an empty `hex_fields` still gives
  // data with a right CRC but no bitmap. The CRC covers them too and has to be appended last.
  std::vector<uint8_t> d = bytes_of("0001020304" + hex_fields);
  d.push_back(K_crc8_ccitt(d.data(), d.size()));
  return d;
}

// resize fills a short name with spaces and cuts a longer one, so the field is 26 bytes, 52 hex
// digits, for any input. NULs inside the name are kept.
std::string name26(const std::string& name) {
  std::string padded = name;
  padded.resize(26, ' ');
  return cros_test::hex_of(std::span(reinterpret_cast<const uint8_t*>(padded.data()), 26));
}

// The ciphertexts start with their length in bytes: 0x50 is 80 bytes or 160 hex digits, 0x28 is 40
// bytes or 80 digits.
const std::string kEnc1 = "50" + std::string(160, 'A');
const std::string kEnc2 = "28" + std::string(80, 'B');
// The first byte counts the digits of the whole number; its first six and last four follow. 0x10
// is 16 digits, so 16 - 10 = 6 stars go between them.
const std::string kPan = "10411111" "1111";
// 0x14 counts hex digits, not bytes: the 20 digits after it fill ten bytes.
const std::string kKsn = "14FFFF9876543210E00004";

// NULs and padding after the name do not reach track 1, and of the service bytes 1010 the texts
// take the first three digits, which gives 2512101.
TEST(CrosSwipe, BothTracksGiveTheMaskedTextsAndCiphertext) {
  std::string name = "TEST/CARD";
  name.append(2, '\0');
  const std::vector<uint8_t> d =
      swipe("7F00" + kPan + "2512" + name26(name) + "1010" + kKsn + kEnc1 + kEnc2);
  kd::cros::Swipe s;
  const char* error = nullptr;
  ASSERT_TRUE(kd::cros::decode_swipe(d, &s, &error)) << error;
  EXPECT_EQ(s.track1, "%B411111******1111^TEST/CARD^2512101?");
  EXPECT_EQ(s.track2, ";411111******1111=2512101?");
  EXPECT_EQ(kd::cros::swipe_e_id(s), "Veilstrand|FFFF9876543210E00004");
  EXPECT_EQ(kd::cros::swipe_trackdata(s), s.track1 + s.track2 + "|" + std::string(160, 'A') +
                                              "|" + std::string(80, 'B'));
}

// 6D is 7F without 0x10 (name) and 0x02 (track 1), so the service bytes directly follow the
// expiry. 0x0C is 12 digits, which leaves two stars. The absent track adds neither a text nor a
// bar to the track data.
TEST(CrosSwipe, TrackTwoAloneNeedsNoNameAndAnEmptyKsnLeavesThePrefix) {
  const std::vector<uint8_t> d = swipe("6D00" "0C4111111111" "2512" "1010" "00" + kEnc2);
  kd::cros::Swipe s;
  const char* error = nullptr;
  ASSERT_TRUE(kd::cros::decode_swipe(d, &s, &error)) << error;
  EXPECT_EQ(s.track2, ";411111**1111=2512101?");
  EXPECT_EQ(kd::cros::swipe_e_id(s), "Veilstrand|");
  EXPECT_EQ(kd::cros::swipe_trackdata(s), s.track2 + "|" + std::string(80, 'B'));
}

// From "no bitmap" on, the CRC is right, so decoding reaches the field checks. Clearing a bit of
// 7F drops a field: 3F the PAN, 5F the expiry, 6F the name, 77 the service code, 7B the KSN. 7C
// clears both tracks and is refused for that, although its announced expiry is absent too, so the
// tracks are checked first.
TEST(CrosSwipe, FaultsNameTheirField) {
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    const char* error;
  };
  std::vector<uint8_t> bad_crc = swipe("7F00" + kPan);
  bad_crc.back() ^= 1;
  const std::string all = "2512" + name26("A") + "1010" + kKsn;
  const Case cases[] = {
      {"crc", bad_crc, "swipe data fails internal CRC check"},
      {"empty", {}, "swipe data fails internal CRC check"},
      {"no bitmap", swipe(""), "swipe data missing field bitmap"},
      {"no track", swipe("7C00" + kPan), "swipe data no track1 or track2"},
      {"no pan bit", swipe("3F00" + all), "swipe data missing masked PAN"},
      {"short pan", swipe("7F00" "104111"), "swipe data missing masked PAN"},
      {"no expiry", swipe("5F00" + kPan), "swipe data missing expiration date"},
      {"track 1 without name", swipe("6F00" + kPan + "2512"), "swipe data missing cardholder name"},
      {"no service", swipe("7700" + kPan + "2512" + name26("A")), "swipe data missing service code"},
      {"no ksn", swipe("7B00" + kPan + "2512" + name26("A") + "1010"), "swipe data missing KSN"},
      {"short track 1", swipe("7F00" + kPan + all + "50AAAA"),
       "encrypted track 1 data missing or truncated"},
      {"short track 2", swipe("7F00" + kPan + all + kEnc1 + "28BB"),
       "encrypted track 2 data missing or truncated"},
  };
  for (const Case& c : cases) {
    kd::cros::Swipe s;
    const char* error = nullptr;
    EXPECT_FALSE(kd::cros::decode_swipe(c.data, &s, &error)) << c.name;
    EXPECT_STREQ(error, c.error) << c.name;
  }
}

// `prio` brings its own length byte ("0181" is one byte, 81), while `iin` must be three bytes
// because its length is fixed here. A seven-byte AID alone gives 61 09 4F 07 and the AID.
std::string app(const std::string& aid, const std::string& iin, const std::string& prio) {
  std::string t = "4F" + cros_test::hex_of(std::vector<uint8_t>{static_cast<uint8_t>(aid.size() / 2)}) + aid;
  if (!iin.empty()) t += "4203" + iin;
  if (!prio.empty()) t += "87" + prio;
  return "61" + cros_test::hex_of(std::vector<uint8_t>{static_cast<uint8_t>(t.size() / 2)}) + t;
}
std::vector<uint8_t> list_of(const std::string& entries) {
  return bytes_of("BF0C" + cros_test::hex_of(std::vector<uint8_t>{
                               static_cast<uint8_t>(entries.size() / 2)}) + entries);
}

// The survivor keeps index 1, its place in the card's list; dropping an entry does not renumber
// the rest.
TEST(CrosApps, DebitAidOfTheSameIinDropsTheGlobalOne) {
  std::vector<kd::cros::AppCandidate> c;
  std::string bad;
  ASSERT_TRUE(kd::cros::app_candidates(
      list_of(app("A0000000031010", "414243", "0101") + app("A0000000980840", "414243", "0101")),
      &c, &bad));
  ASSERT_EQ(c.size(), 2u);
  kd::cros::drop_global_beside_debit(&c);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].aid, "A0000000980840");
  EXPECT_EQ(c[0].index, 1);
}

// Two entries that both lack an IIN do not count as having the same one.
TEST(CrosApps, OtherIinsOrNoIinKeepBoth) {
  for (const std::string& second : {app("A0000000980840", "999999", ""),
                                    app("A0000000980840", "", "")}) {
    std::vector<kd::cros::AppCandidate> c;
    std::string bad;
    ASSERT_TRUE(kd::cros::app_candidates(list_of(app("A0000000031010", "", "") + second), &c,
                                         &bad));
    kd::cros::drop_global_beside_debit(&c);
    EXPECT_EQ(c.size(), 2u);
  }
}

// The leading template has a label but no 4F, so it yields no candidate yet takes index 0. The
// default is a position in the vector, not a list index: 2 is the entry without an 87 tag,
// preferred to the one whose 87 is 02.
TEST(CrosApps, FirstWithoutConfirmationIsTheDefaultAndTemplatesWithoutAidCountTheIndex) {
  std::vector<kd::cros::AppCandidate> c;
  std::string bad;
  ASSERT_TRUE(kd::cros::app_candidates(
      list_of("61055003414243" + app("A0000000031010", "", "0181") +
              app("A0000000041010", "", "0102") + app("A0000000051010", "", "")),
      &c, &bad));
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0].index, 1);
  EXPECT_TRUE(c[0].confirm);
  EXPECT_FALSE(c[2].confirm_read);
  EXPECT_EQ(kd::cros::default_candidate(c), 2);
  // With just the entry that asks for confirmation left, the default falls back to position 0.
  c.pop_back();
  c.pop_back();
  EXPECT_EQ(kd::cros::default_candidate(c), 0);
}

// 4F announces five bytes and none follow. `bad` receives the content of the 61 template in hex,
// without its own tag and length.
TEST(CrosApps, TemplateThatIsNotTlvFails) {
  std::vector<kd::cros::AppCandidate> c;
  std::string bad;
  EXPECT_FALSE(kd::cros::app_candidates(list_of("61024F05"), &c, &bad));
  EXPECT_EQ(bad, "4F05");
}

}  // namespace cros_card_data_test
