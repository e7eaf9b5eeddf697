// The XPI EMV load against the simulated PIN pad: the five files in order, their digests, the
// load id and the failures; the file contents and the upload chunks.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/xpi/ini_files.h"
#include "drivers/xpi/tests/xpi_flows.h"
#include "kdevices/kd_load.h"

namespace {

using namespace xpi_test;
using kd_drv_test::Callback;

// 352 hex digits make a modulus of 176 bytes, the ModulusLen expected in the key file.
const std::string kMod176(352, 'A');

// Each test starts with a load holding one AID, entered for both interfaces, and one key of the
// same RID. The test then opens the simulated pad with that load, runs load() and compares the
// files and requests the pad recorded, or calls the INI builders directly on the open device.
class XpiLoad : public XpiFlows {
 protected:
  void SetUp() override {
    XpiFlows::SetUp();
    load_ = KD_load_create();
    KD_load_set_emvfield(load_, "", KD_LOAD_FIELD_LOADID, "LOAD-7", false);
    // The last argument picks the interface: false fills the contact entry of the AID, true the
    // contactless one. Both get the same limit so that the two files can show their different
    // encodings of it.
    KD_load_set_emvfield(load_, "A0000000031010", KD_LOAD_FIELD_OFFLINE_FLOOR_LIMIT, "10.00",
                         false);
    KD_load_set_emvfield(load_, "A0000000031010", KD_LOAD_FIELD_OFFLINE_FLOOR_LIMIT, "10.00", true);
    KD_load_set_emvfield(load_, "A0000000031010", KD_LOAD_FIELD_TARGET_PERCENT_RANDOM, "20", false);
    KD_load_add_capk(load_, "A000000003", "92", kMod176.c_str(), "03", "CC");
  }
  void TearDown() override {
    XpiFlows::TearDown();
    // Destroyed after the base class has torn down, because an open device refers to its load
    // through dev()->load.
    KD_load_destroy(load_);
  }
  // Runs one complete KD_dev_load and returns its callback record, from which the tests read the
  // result and the error text. It can be called again on the same open device, as LoadFailures
  // does.
  Callback& load() {
    return run([](KD_dev_t* d, KD_op_cb_t cb, void* a) { return KD_dev_load(d, true, cb, a); });
  }
  KD_load_t* load_ = nullptr;
};

// Returns the line itself when found, so a failed EXPECT_EQ prints which line is missing instead
// of the whole file. The CRLF is part of the search, so ModulusLen=1760 would not pass for
// ModulusLen=176.
std::string value(const std::string& ini, const std::string& line) {
  return ini.find(line + "\r\n") != std::string::npos ? line : "missing: " + line;
}

TEST_F(XpiLoad, FiveFilesInOrderThenTheLoadIdAndTheReset) {
  opened(m400(), load_);
  Callback& c = load();
  ASSERT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  const auto& files = pad().files();
  // Must stop the test on a mismatch, since the lines below index the five files directly.
  ASSERT_EQ(files.size(), 5u);
  const char* names[] = {"flash/CAPKDATA.INI", "flash/CTLSCAPKDATA.INI", "flash/EMVTABLES.INI",
                         "flash/CTLSCONFIG.INI", "flash/PREFERREDAIDS.INI"};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(files[i].first, names[i]);
    EXPECT_TRUE(files[i].second.ends_with("\r\n")) << names[i];
    EXPECT_EQ(files[i].second.find("\n\n"), std::string::npos);
  }
  const std::string& capk = files[0].second;
  EXPECT_EQ(value(capk, "CAPK1=A000000003.92"), "CAPK1=A000000003.92");
  EXPECT_EQ(value(capk, "ModulusLen=176"), "ModulusLen=176");
  // The modulus is spread over eight lines: 352 / 8 = 44 digits on the last one as on the others.
  EXPECT_EQ(value(capk, "Mod8=" + std::string(44, 'A')), "Mod8=" + std::string(44, 'A'));
  // 10.00 is 1000 hundredths, which is 0x3E8, padded to eight digits. The contactless file below
  // writes the same 1000 in decimal with twelve digits.
  EXPECT_EQ(value(files[2].second, "FloorLimit1=000003E8"), "FloorLimit1=000003E8");
  // The 20 percent set in the load is written in hex: 0x14 = 20.
  EXPECT_EQ(value(files[2].second, "TargetRS%=14"), "TargetRS%=14");
  EXPECT_EQ(value(files[2].second, "Scheme1=VisaA0000000031010"), "Scheme1=VisaA0000000031010");
  EXPECT_EQ(value(files[3].second, "FloorLimit1=000000001000"), "FloorLimit1=000000001000");
  const Lines l = sent();
  ASSERT_GE(l.size(), 4u);
  // The load id travels as the hex of its characters: L is 4c, O is 4f, A is 41, D is 44, the
  // hyphen is 2d and 7 is 37.
  EXPECT_EQ(pad().m44_param(), "MLOADID=4c4f41442d37");
  // The load id is written after the uploads and before the closing requests, so it names files
  // that the pad has already taken.
  EXPECT_EQ(Lines(l.end() - 3, l.end()), (Lines{"M44MLOADID=4c4f41442d37", "S00211", "S01"}));
  Callback& id =
      run([](KD_dev_t* d, KD_op_cb_t cb, void* a) { return KD_dev_get_loadidentifier(d, cb, a); });
  // Reading the id back through the public call reverses the hex coding.
  EXPECT_EQ(id.value("loadid"), "LOAD-7");
}

TEST_F(XpiLoad, ARidWithoutContactlessAidsHasNoContactlessKeys) {
  opened(m400(), load_);
  ASSERT_EQ(load().result(), KD_RESULT_SUCCESS);
  KD_load_t* contact_only = KD_load_create();
  // A contact entry is the sole one for this RID, so the key added next has no contactless AID to
  // serve.
  KD_load_set_emvfield(contact_only, "A0000000031010", KD_LOAD_FIELD_TERMCAPS, "E0F8C8", false);
  KD_load_add_capk(contact_only, "A000000003", "92", "AABB", "03", "CC");
  KD_load_t* keep = dev()->load;
  // Swaps the load under the open device so that the INI builder sees the contact-only one. The
  // old pointer has to go back before contact_only is destroyed, or the device would be left
  // pointing at freed memory.
  dev()->load = contact_only;
  EXPECT_NE(kd::xpi::capk_ini(dev(), kd::xpi::Iface::kContact).text.find("CAPK1"),
            std::string::npos);
  // The whole text is empty, with no section header or count left behind.
  EXPECT_EQ(kd::xpi::capk_ini(dev(), kd::xpi::Iface::kContactless).text, "");
  dev()->load = keep;
  KD_load_destroy(contact_only);
}

TEST_F(XpiLoad, LoadFailures) {
  xpisim::Facts f = m400();
  f.upload_status = "04";
  opened(f, load_);
  Callback& sum = load();
  EXPECT_EQ(sum.result(), KD_RESULT_DEVICE_ERROR);
  EXPECT_EQ(sum.value("error"), "Checksum error");
  // A failed upload ends the load before the load id is written, so the pad does not claim a load
  // whose files it refused.
  for (const std::string& r : sent()) EXPECT_FALSE(r.starts_with("M44"));
  struct Row {
    const char* status;
    const char* error;
  };
  for (const Row& r :
       {Row{"01", "Parameter cannot be updated"}, Row{"03", "Read Only params file cannot be read"},
        Row{"07", "Unrecognized response code 7"}}) {
    // Lets the uploads pass again, so that the failure in each row comes from the M44 answer.
    pad().facts().upload_status.clear();
    pad().facts().m44 = r.status;
    Callback& c = load();
    EXPECT_EQ(c.result(), KD_RESULT_DEVICE_ERROR);
    EXPECT_EQ(c.value("error"), r.error);
  }
}

TEST_F(XpiLoad, BrandsNumberTheSchemesWithoutGaps) {
  KD_load_set_emvfield(load_, "A0000000041010", KD_LOAD_FIELD_TERMCAPS, "E0F8C8", false);
  KD_load_set_emvfield(load_, "A0000000041010", KD_LOAD_FIELD_TERMCAPS, "E0F8C8", true);
  KD_load_set_emvfield(load_, "A0000000651010", KD_LOAD_FIELD_TERMCAPS, "E0F8C8", false);
  KD_load_set_emvfield(load_, "A0000000651010", KD_LOAD_FIELD_TERMCAPS, "E0F8C8", true);
  // This RID gives no scheme name. The AID should be reported as an error and left out, without
  // using up a scheme number.
  KD_load_set_emvfield(load_, "A0000009991010", KD_LOAD_FIELD_TERMCAPS, "E0F8C8", false);
  KD_load_set_emvfield(load_, "A0000000041010", KD_LOAD_FIELD_AID_VERSION, "0002", false);
  opened(m400(), load_);
  const kd::xpi::IniFile contact = kd::xpi::emvconfig_ini(dev(), kd::xpi::Iface::kContact);
  const std::string& t = contact.text;
  ASSERT_EQ(contact.errors.size(), 1u);
  EXPECT_EQ(contact.errors[0], "XPI Load Error: blank scheme name for contact AID A0000009991010");
  EXPECT_NE(t.find("Scheme1="), std::string::npos);
  EXPECT_NE(t.find("Scheme2="), std::string::npos);
  EXPECT_NE(t.find("Scheme3="), std::string::npos);
  // Four contact AIDs were entered and one was skipped, so the numbers run from 1 to 3 with no
  // hole.
  EXPECT_EQ(t.find("Scheme4="), std::string::npos);
  // Mastercard: TermAVN1 but no AppVersionNumbers1; JCB: no TerminalType in its section
  const std::string t2 = kd::xpi::emvconfig_ini(dev(), kd::xpi::Iface::kContact).text;
  const size_t mc = t2.find("[MasterCardA0000000041010.AID]");
  // Has to stop the test when the header is missing, because substr throws for a start position of
  // npos.
  ASSERT_NE(mc, std::string::npos);
  // The section runs from its header to the next line that opens with a bracket. For the last
  // section find gives npos, and substr then stops at the end of the text.
  const std::string mc_section = t2.substr(mc, t2.find("\r\n[", mc + 1) - mc);
  EXPECT_NE(mc_section.find("TermAVN1=0002"), std::string::npos);
  EXPECT_EQ(mc_section.find("AppVersionNumbers1"), std::string::npos);
  const size_t jcb = t2.find("[JCBA0000000651010.AID]");
  ASSERT_NE(jcb, std::string::npos);
  const std::string jcb_section = t2.substr(jcb, t2.find("\r\n[", jcb + 1) - jcb);
  EXPECT_EQ(jcb_section.find("TerminalType"), std::string::npos);
  const std::string cl = kd::xpi::emvconfig_ini(dev(), kd::xpi::Iface::kContactless).text;
  // None of these three values was entered in the load; emvconfig_ini supplies them itself.
  EXPECT_NE(cl.find("CombinationOptions1=7B00"), std::string::npos);
  EXPECT_NE(cl.find("TransLimitOnDeviceCVM1=000009999999"), std::string::npos);
  EXPECT_NE(cl.find("MagStripeCVMAboveLimit1=00"), std::string::npos);
}

// ---- Pure pieces ----

TEST(XpiIniFiles, HundredthsAndModulusLines) {
  EXPECT_EQ(kd::xpi::encode_amount("10.00", kd::xpi::Encoding::kHex, 8), "000003E8");
  // An amount without decimals still counts as whole units, so "10" and "10.00" both give 1000
  // hundredths.
  EXPECT_EQ(kd::xpi::encode_amount("10", kd::xpi::Encoding::kDecimal, 12), "000000001000");
  // The width is a minimum: 1234 stays whole although one digit was asked for, as cutting it would
  // change the amount.
  EXPECT_EQ(kd::xpi::encode_amount("12.34", kd::xpi::Encoding::kDecimal, 1), "1234");
  // A negative amount and a null pointer both become zeros of the asked width.
  EXPECT_EQ(kd::xpi::encode_amount("-5", kd::xpi::Encoding::kHex, 8), "00000000");
  EXPECT_EQ(kd::xpi::encode_amount(nullptr, kd::xpi::Encoding::kHex, 2), "00");
  const std::vector<std::string> lines = kd::xpi::modulus_lines(std::string(20, 'B'));
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "BB");
  // 20 digits over eight lines is 2 each with 4 left over. Seven lines take 14 digits and the last
  // takes the remaining 6.
  EXPECT_EQ(lines[7], "BBBBBB");  // the rest: no digit lost
}

// The TLV tags of a chunk in order, with the DFE002 and DFE003 values.
struct Chunk {
  std::vector<std::string> tags;
  std::string first;
  // Holds the length of the DFE003 value, not the value; 0 means that the tag was absent.
  size_t digest = 0;
};
Chunk read_chunk(const std::string& d) {
  Chunk c;
  // The tags begin after two leading bytes, which this reader skips unchecked.
  size_t i = 2;
  while (i + 4 <= d.size()) {
    const std::string tag = d.substr(i, 3);
    i += 3;
    size_t len = static_cast<uint8_t>(d[i++]);
    // Above 0x80 the low seven bits tell how many length bytes follow, high byte first. The bytes
    // 82 0B B8, for example, give 0x0BB8 = 3000.
    if (len > 0x80) {
      const size_t n = len & 0x7F;
      len = 0;
      for (size_t k = 0; k < n; ++k) len = (len << 8) | static_cast<uint8_t>(d[i++]);
    }
    char name[8];
    // The casts keep a byte such as 0xDF from being sign-extended where char is signed, which
    // would print more than two digits.
    std::snprintf(name, sizeof name, "%02X%02X%02X", static_cast<uint8_t>(tag[0]),
                  static_cast<uint8_t>(tag[1]), static_cast<uint8_t>(tag[2]));
    c.tags.emplace_back(name);
    if (c.tags.back() == "DFE002") c.first = d.substr(i, len);
    if (c.tags.back() == "DFE003") c.digest = len;
    i += len;
  }
  return c;
}

TEST(XpiIniFiles, ChunksOfAnUpload) {
  // 7000 bytes split at 3000 give chunks of 3000, 3000 and 1000 bytes, so the three reads see a
  // first, a middle and a last chunk.
  const std::string text(7000, 'x');
  const Chunk a = read_chunk(kd::xpi::upload_chunk("f", text, 0));
  const Chunk b = read_chunk(kd::xpi::upload_chunk("f", text, 3000));
  const Chunk c = read_chunk(kd::xpi::upload_chunk("f", text, 6000));
  const std::vector<std::string> middle = {"DFE001", "DFE002", "DFE004", "DFE005", "DFE006"};
  EXPECT_EQ(a.tags, middle);
  EXPECT_EQ(b.tags, middle);
  std::vector<std::string> last = middle;
  // The chunk that reaches the end of the text also carries the digest and DFE007, after the usual
  // five tags.
  last.insert(last.end(), {"DFE003", "DFE007"});
  EXPECT_EQ(c.tags, last);
  EXPECT_EQ(a.first, "\x01");
  EXPECT_EQ(b.first, "\x02");
  EXPECT_EQ(c.first, "\x02");
  EXPECT_EQ(c.digest, 20u);
  // A text of exactly 3000 bytes is complete in its first chunk, so the closing tags must be there
  // already and no empty chunk has to follow.
  EXPECT_EQ(read_chunk(kd::xpi::upload_chunk("f", std::string(3000, 'y'), 0)).tags, last);
  EXPECT_EQ(kd::xpi::upload_chunk("f", "", 0), "");
}

}  // namespace
