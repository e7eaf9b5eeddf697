// The Augusta's EMV configuration load and firmware update against its simulator, and the
// bootloader's file check, status reply and blocks.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/idtech_nga/augusta_driver.h"
#include "drivers/idtech_nga/bootloader.h"
#include "drivers/idtech_nga/tests/augusta_fixture.h"
#include "kbase/hash_dict.h"
#include "kdevices/kd_load.h"

namespace {

using augusta_test::base_flags;
using kd_drv_test::Callback;
using kd::idtech::check_firmware_file;

// Forty hex digits give the 20 bytes a key checksum must have. A two-byte sum is refused, as the
// CAPK walk in emv_config_test.cc shows.
constexpr char kCapkSum[] = "0123456789ABCDEF0123456789ABCDEF01234567";
// firmware() stores this address high byte first, while the block frames carry it low byte first,
// so 0x00012000 appears as 00200100 in the expected bytes.
constexpr uint32_t kAddress = 0x00012000;

// Builds a firmware image with the load address at offset 18 and, from offset 64, two records of
// type, one-byte length and text: 0x01 for the version, 0x02 for the device name. With the default
// texts the version record takes bytes 64 to 78 and the name record 79 to 87, so size must be at
// least 88.
std::vector<uint8_t> firmware(size_t size, const std::string& name = "Augusta",
                              const std::string& version = "Version 1.2.3") {
  std::vector<uint8_t> f(size);
  // The fill changes with the position and repeats after 256 bytes, so a block cut a few bytes too
  // early or too late gives different hex.
  for (size_t i = 0; i < size; ++i) f[i] = static_cast<uint8_t>(i * 7 + 3);
  f[18] = kAddress >> 24;
  f[19] = (kAddress >> 16) & 0xFF;
  f[20] = (kAddress >> 8) & 0xFF;
  f[21] = kAddress & 0xFF;
  size_t at = 64;
  f[at++] = 0x01;
  f[at++] = static_cast<uint8_t>(version.size());
  for (char c : version) f[at++] = static_cast<uint8_t>(c);
  f[at++] = 0x02;
  f[at++] = static_cast<uint8_t>(name.size());
  for (char c : name) f[at++] = static_cast<uint8_t>(c);
  return f;
}

// The range must lie within f, since subspan does not check its bounds.
std::string hex_of(const std::vector<uint8_t>& f, size_t from, size_t n) {
  return k::hex_encode(std::span(f).subspan(from, n), true);
}

// Each test hands an emv_load() configuration or a firmware() image to the driver through run(),
// then compares the Callback's result with the frames the simulator saw.
class AugustaUpdate : public augusta_test::AugustaFixture {
 protected:
  // Sets up four keys under two RIDs and one AID, which fixes how many key and AID frames a load
  // sends. An empty AID addresses the terminal-wide fields. The caller destroys the returned load,
  // which the tests do straight after open_with().
  KD_load_t* emv_load(const char* loa, const char* termcaps) {
    KD_load_t* l = KD_load_create();
    KD_load_set_emvfield(l, "", KD_LOAD_FIELD_LOA_ID, loa, false);
    KD_load_set_emvfield(l, "", KD_LOAD_FIELD_TERMCAPS, termcaps, false);
    KD_load_set_emvfield(l, "", KD_LOAD_FIELD_LOADID, "NEWLOAD", false);
    KD_load_set_emvfield(l, "A0000000031010", KD_LOAD_FIELD_TAC_DENY, "0000000000", false);
    for (const char* index : {"01", "02", "03"}) KD_load_add_capk(l, "A000000003", index, "ABCD", "03", kCapkSum);
    KD_load_add_capk(l, "A000000004", "F1", "ABCD", "03", kCapkSum);
    return l;
  }
  Callback& load() {
    return run([](KD_dev_t* d, KD_op_cb_t cb, void* a) { return KD_dev_load(d, true, cb, a); });
  }
  std::string loadid() {
    const char* v = dev()->info != nullptr ? K_hash_dict_get(dev()->info, "loadid") : nullptr;
    return v != nullptr ? v : "<none>";
  }
  Callback& upload(const std::vector<uint8_t>& file) {
    // A static pointer needs no capture, so the lambda can still be passed as a plain function. It
    // refers to the caller's vector and is set anew on each upload.
    static const std::vector<uint8_t>* f;
    f = &file;
    return run([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
      return KD_dev_upload_file_data(d, f->data(), f->size(), "augusta.fw", cb, a);
    });
  }
};

TEST_F(AugustaUpdate, LoadReplacesKeysTerminalAndAidsAndThenStoresTheLoadId) {
  KD_load_t* l = emv_load("5C", "6028C8");
  open_with(base_flags({"--loadid", "OLD"}), l);
  KD_load_destroy(l);
  EXPECT_EQ(loadid(), "OLD");
  Callback& c = load();
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  std::vector<std::string> heads;
  // The first eight digits identify the command. The order matters: 72460404 precedes the four key
  // records, 72460202 and 72530128 precede the terminal record, and 72460104 precedes the single
  // AID record.
  for (const std::string& s : sent()) heads.push_back(s.substr(0, 8));
  EXPECT_EQ(heads, (std::vector<std::string>{"72460404", "72460403", "72460403", "72460403",
                                             "72460403", "72460202", "72530128", "72460203",
                                             "72460104", "72460103"}));
  // The last byte, 0x35, is the ASCII digit 5, taken from the configuration "5C"; the 01 before it
  // is its length.
  EXPECT_EQ(sent_with("72530128"), (std::vector<std::string>{"725301280135"}));
  ASSERT_EQ(sent_with("72460203").size(), 1u);
  EXPECT_NE(sent_with("72460203")[0].find("DFEE1E08D08C20D0C41E1400"), std::string::npos);
  EXPECT_EQ(loadid(), "NEWLOAD");
  Callback& id = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
    return KD_dev_get_loadidentifier(d, cb, a);
  });
  EXPECT_EQ(id.value("loadid"), "NEWLOAD");
}

TEST_F(AugustaUpdate, LoadThatFailsLeavesNoLoadId) {
  KD_load_t* l = emv_load("5C", "6028C8");
  open_with(base_flags({"--loadid", "OLD"}), l);
  KD_load_destroy(l);
  // The pattern spells the bytes 72 46 01 03, the AID record, which is the last frame of a load.
  // Keys and terminal data have gone through by then, yet the old load id must not survive.
  rules("[rule aid]\non = rF<01><03>\nact = silent\n");
  Callback& c = load();
  EXPECT_EQ(c.result(), KD_RESULT_TIMEOUT);
  EXPECT_EQ(loadid(), "");
}

// The second byte of E0B8C8 is 0xB8, which includes the offline PIN bits 0x80 and 0x10, and
// configuration type 2 allows no PIN. The load stops after 72460202, before the configuration type
// and terminal record go out.
TEST_F(AugustaUpdate, PinCvmOnAnUnattendedConfigurationStopsTheLoad) {
  KD_load_t* l = emv_load("2C", "E0B8C8");
  open_with(base_flags(), l);
  KD_load_destroy(l);
  Callback& c = load();
  EXPECT_EQ(c.result(), KD_RESULT_GENERICFAIL);
  EXPECT_EQ(c.value("error"),
            "[Terminal] device cannot support PIN CVM, please disable Online/Offline PIN in "
            "merchant EMV settings");
  EXPECT_EQ(sent().back(), "72460202");
  EXPECT_TRUE(sent_with("72530128").empty());
}

// The 2880 bytes split into a 64-byte header, two 256-byte blocks, two data blocks of 1024 and a
// last block of 256.
TEST_F(AugustaUpdate, FirmwareGoesThroughTheBootloaderAndBack) {
  open_with(base_flags({"--block-size", "1024"}));
  const std::vector<uint8_t> file = firmware(2880);
  Callback& c = upload(file);
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  const std::vector<std::string> out = sent();
  ASSERT_GE(out.size(), 7u);
  EXPECT_EQ(out[0], "78467A495246570000000000000000");
  EXPECT_EQ(out[1], "784601");
  EXPECT_EQ(out[2], "4200000000" + hex_of(file, 64, 256));
  EXPECT_EQ(out[3], "4201000000" + hex_of(file, 320, 256));
  // Data blocks carry the address from the file header, raised by the block size each time:
  // 0x00012000, then 0x00012400. The two leading blocks use 0 and 1 in that place, and the last
  // uses FFFFFFFF.
  EXPECT_EQ(out[4], "4200200100" + hex_of(file, 576, 1024));
  EXPECT_EQ(out[5], "4200240100" + hex_of(file, 1600, 1024));
  EXPECT_EQ(out[6], "42FFFFFFFF" + hex_of(file, 2624, 256));
  // The reader came back as the bootloader, then as itself (the open after its reboot).
  ASSERT_GE(locations().size(), 3u);
  EXPECT_EQ(locations()[locations().size() - 2], "Bootloader0001");
  EXPECT_EQ(locations().back(), "hid-augusta");
  EXPECT_EQ(dev()->location, "hid-augusta");
  const std::string lines = log();
  EXPECT_NE(lines.find("Loading Augusta firmware: Version 1.2.3"), std::string::npos);
  EXPECT_NE(lines.find("Augusta firmware file SHA-256: "), std::string::npos);
  EXPECT_NE(lines.find("Loading with Augusta bootloader version V1.00.1"), std::string::npos);
}

// The hook empties the driver's copy of the file as the bootloader connects, so the upload has
// nothing left to send. The device must still end with its own location and not the bootloader's.
TEST_F(AugustaUpdate, FirmwareFileLostAfterTheRebootFailsAndRestoresTheLocation) {
  open_with(base_flags());
  on_connection([this](const std::string& location) {
    if (location == "Bootloader0001") kd::idtech::augusta(dev())->fw_data.clear();
    serve_again();
  });
  Callback& c = upload(firmware(2880));
  EXPECT_EQ(c.result(), KD_RESULT_GENERICFAIL);
  EXPECT_EQ(c.value("error"), "lost firmware file data after reboot");
  EXPECT_EQ(dev()->location, "hid-augusta");
}

TEST_F(AugustaUpdate, RefusedFilesAndBootloaderReplies) {
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    const char* block_size;
    KD_result_t result;
    const char* error;
    bool reader_touched;
  };
  // The fixed parts take 64 + 3 * 256 = 832 bytes, so an 832-byte file has no data and a 1000-byte
  // one leaves 168, no full 1024. In the last row 3072 is a multiple of 1024, but the 2048 data
  // bytes cannot fill it.
  const Case cases[] = {
      {"832 bytes", firmware(832), "1024", KD_RESULT_INVALIDUSE,
       "invalid firmware file, file is truncated or wrong format", false},
      {"1000 bytes", firmware(1000), "1024", KD_RESULT_INVALIDUSE,
       "invalid firmware file, file is truncated or wrong format", false},
      {"another device", firmware(2880, "MiniSmart"), "1024", KD_RESULT_INVALIDUSE,
       "invalid firmware file, device name was 'MiniSmart', expected 'Augusta'", false},
      {"no version", firmware(2880, "Augusta", "V1"), "1024", KD_RESULT_INVALIDUSE,
       "invalid firmware file, couldn't read firmware version", false},
      // The framework retries the reconnect while the verify fails, then gives up.
      {"a block size that is no multiple of 1024", firmware(2880), "1000", KD_RESULT_TIMEOUT,
       "Reconnect timeout: Invalid block size in bootloader status response", true},
      {"a block size that does not divide the data", firmware(2880), "3072",
       KD_RESULT_GENERICFAIL,
       "size inconsistency after final firmware block, possible software bug", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open_with(base_flags({"--block-size", c.block_size}));
    Callback& r = upload(c.file);
    EXPECT_EQ(r.result(), c.result);
    EXPECT_EQ(r.value("error"), c.error);
    // A file that fails its own checks must be refused before a single frame goes out; the block
    // size is known after the switch to the bootloader.
    EXPECT_EQ(!sent().empty(), c.reader_touched);
    EXPECT_TRUE(sent_with("42").empty());
    EXPECT_EQ(dev()->location, "hid-augusta");
    // Gives the next row a fresh device and simulator. Ending on SetUp() keeps the pair balanced
    // with the TearDown() that gtest runs after the test.
    TearDown();
    SetUp();
  }
}

TEST(AugustaBootloader, StatusReplyChecks) {
  using kd::idtech::BootloaderStatus;
  using kd::idtech::read_bootloader_status;
  // The default text is 22 bytes and the block size two more, low byte first, so n must be at
  // least 24 to keep both; the rest is zero fill.
  auto reply = [](size_t n, uint16_t block, const char* text = "Bootloader FW  V1.00.1") {
    std::vector<uint8_t> r(text, text + std::strlen(text));
    r.push_back(static_cast<uint8_t>(block));
    r.push_back(static_cast<uint8_t>(block >> 8));
    r.resize(n, 0);
    return r;
  };
  BootloaderStatus st;
  const char* error = nullptr;
  EXPECT_TRUE(read_bootloader_status(reply(28, 2048), &st, &error));
  EXPECT_EQ(st.block_size, 2048u);
  EXPECT_EQ(st.version, "V1.00.1");
  // Only fill is cut here, so the refusal comes from the length of 27 itself.
  EXPECT_FALSE(read_bootloader_status(reply(27, 1024), &st, &error));
  EXPECT_STREQ(error,
               "Incorrect bootloader status response (the switch to bootloader mode earlier may "
               "have failed).");
  EXPECT_FALSE(read_bootloader_status(reply(28, 1024, "Bootlooder FW  V1.00.1"), &st, &error));
  EXPECT_STREQ(error, "Incorrect initial string in bootloader status response");
  // The leading text is compared without regard to case.
  EXPECT_TRUE(read_bootloader_status(reply(28, 1024, "BOOTLOADER fw  V1.00.1"), &st, &error));
}

}  // namespace
