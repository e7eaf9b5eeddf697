// The EMV configuration load against the in-process terminal: the messages in order, and the
// three files the terminal stored read back with the simulator's own XML reader and compared
// with trees written here from the tables of the file format.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "drivers/ingenico_rba/driver.h"
#include "drivers/ingenico_rba/emv_xml.h"
#include "drivers/ingenico_rba/tests/cless_tree.h"
#include "drivers/ingenico_rba/tests/terminal_fixture.h"
#include "ingenico_rba/xml_reader.h"
#include "kdevices/kd_emv.h"
#include "kdevices/kd_load.h"
#include "tools/kdevctl/ops.h"

namespace {

using rba_test::Callback;
using rba_test::child;
using rba_test::cless_9f33;
using rba_test::cless_top;
using rba_test::hex_of;
using rba_test::isc250;
using rba_test::tags_of;
using rbasim::XmlElement;
using Lines = std::vector<std::string>;

constexpr char kLoadFs = 0x1C;
constexpr char kLoadGs = 0x1D;

std::string fixture_path() {
  const std::string here = __FILE__;
  return here.substr(0, here.rfind('/')) + "/data/load.ini";
}

// ---- Trees ----

XmlElement leaf(const std::string& tag, const std::string& text) {
  XmlElement e;
  e.name = "node";
  e.attrs = {{"tag", tag}};
  e.text = text;
  return e;
}

XmlElement node(const std::string& tag, std::vector<XmlElement> children) {
  XmlElement e;
  e.name = "node";
  e.attrs = {{"tag", tag}};
  e.children = std::move(children);
  return e;
}

XmlElement tlvtree(std::vector<XmlElement> under_0x0) {
  XmlElement root;
  root.name = "tlvtree";
  root.attrs = {{"ver", "1.0"}};
  root.children.push_back(node("0x0", std::move(under_0x0)));
  return root;
}

// One line per element: depth, name, attributes in order, text.
void lines_of(const XmlElement& e, int depth, std::string* out) {
  *out += std::string(2 * depth, ' ') + e.name;
  for (const auto& [k, v] : e.attrs) *out += " " + k + "=" + v;
  if (!e.text.empty()) *out += " : " + e.text;
  *out += "\n";
  for (const XmlElement& c : e.children) lines_of(c, depth + 1, out);
}
std::string lines_of(const XmlElement& e) {
  std::string out;
  lines_of(e, 0, &out);
  return out;
}

// The fixture's CA public key.
const char* const kModulus =
    "996AF56F569187D09293C14810450ED8EE3357397B18A2458EFAA92DA3B6DF6514EC060195318FD43BE9B8F0CC"
    "669E3F844057CBDDF8BDA191BB64473BC8DC9A730DB8F6B4EDE3924186FFD9B8C7735789C23A36BA0B8AF6537"
    "2EB57EA5D89E7D14E9C7B6B557460F10885DA16AC923F15AF3758F0F03EBD3C5C2C949CBA306DB44E6A2C076C"
    "5F67E281D7EF56785DC4D75945E491F01918800A9E2DC66F60080566CE0DAF8D17EAD46AD8E30A247C9F";
const char* const kChecksum = "429C954A3859CEF91295F663C963E582ED6EB253";

// EMVCONTACT.XML of the fixture.
XmlElement contact_tree() {
  std::vector<XmlElement> term = {
      leaf("0x9F8450", "44454641554C54"), leaf("0x9F35", "22"), leaf("0x9F33", "E0F8C8"),
      leaf("0x9F1A", "0840"),             leaf("0x5F2A", "0840"), leaf("0x9F40", "F000F0A001")};
  const std::pair<const char*, const char*> fixed[] = {
      {"0x9F8142", "01"}, {"0x9F8195", "00"}, {"0x9F844B", "01"}, {"0x9F8440", "01"},
      {"0x9F8441", "01"}, {"0x9F8442", "00"}, {"0x9F840A", "01"}, {"0x9F844D", "01"},
      {"0x9F8443", "01"}, {"0x9F8444", "00"}, {"0x9F844C", "00"}, {"0x9F840E", "00"},
      {"0x9F840F", "00"}, {"0x9F840B", "00"}, {"0x9F8445", "01"}, {"0x9F8446", "00"},
      {"0x9F8447", "00"}, {"0x9F8448", "01"}, {"0x9F844E", "01"}, {"0x9F39", "00"},
      {"0x9F8449", "00"}, {"0x9F844A", "01"}, {"0x9F8452", "01"}, {"0x9F8453", "01"},
      {"0x9F8454", "01"}, {"0x9F8455", "01"}, {"0x9F8456", "01"}, {"0x9F841E", "01"},
      {"0x9F845A", "00"}, {"0x9F845B", "00"}, {"0x9F8458", "01"}, {"0x9F8459", "01"},
      {"0x9F845C", "01"}, {"0x9F845D", "00"}, {"0x9F845E", "00"}, {"0x9F8431", "656E66726573"},
      {"0x9F8460", "01"}};
  for (const auto& [tag, text] : fixed) term.push_back(leaf(tag, text));
  return tlvtree({
      node("0x1000",
           {node("0x1001",
                 {leaf("0x9FFF00", "5649534120435245444954"),  // VISA CREDIT
                  leaf("0x9F06", "07A0000000031010"), leaf("0x9F33", "E0F8C8"),
                  leaf("0x9F1A", "0840"), leaf("0x5F2A", "0840"), leaf("0x5F36", "02"),
                  leaf("0x9F812B", "000003E8"),  // 10.00
                  leaf("0x9F8124", "9F3704"), leaf("0x9F8125", "9F02065F2A029A039C0195059F3704"),
                  leaf("0x9F8126", "50"), leaf("0x9F8127", "25"), leaf("0x9F8128", "DC4000A800"),
                  leaf("0x9F8129", "0010000000"), leaf("0x9F812A", "DC4004F800"),
                  leaf("0x9F09", "008C"), leaf("0x9F1B", "00005000"),  // 50
                  leaf("0x9F841D", "01")})}),
      node("0x1100", {node("0x1101", {leaf("0x9F06", "A000000003"), leaf("0x9F22", "92"),
                                      leaf("0x9F8123", kModulus), leaf("0x9F8122", "03"),
                                      leaf("0x9F8121", kChecksum)})}),
      node("0x1300", {node("0x1301", term)}),
  });
}

// EMVCLESS.XML of the fixture (and EMVCLPR.XML: it has no Mastercard AID). The kernel values
// 9F66 and 9F33 are the framework's for the record.
XmlElement cless_tree(KD_dev_t* dev) {
  const char* visa = "A0000000031010";
  XmlElement currencies[4];
  const char* texts[] = {"\"EUR9782,.1\"", "\"MYR4582,.1\"", "\"CAD1242,.1\"", "\"USD8402,.1\""};
  std::vector<XmlElement> kernels = {
      node("0x1000", {leaf("0x9F928101", "0001")}),
      node("0x1000", {leaf("0x9F928101", "0002")}),
      node("0x1000", {leaf("0x9F928101", "0003"), leaf("0x9F918307", "0001"),
                      leaf("0x9F33", cless_9f33(dev, ""))}),
      node("0x1000", {leaf("0x9F928101", "0004")}),
      node("0x1000", {leaf("0x9F928101", "0101")}),
      node("0x1000", {leaf("0x9F928101", "0006")})};
  for (int i = 0; i < 4; ++i) {
    currencies[i] = leaf("0x9F918802", texts[i]);
    currencies[i].attrs.emplace_back("format", "ascii");
    kernels.push_back(currencies[i]);
  }
  return tlvtree({
      leaf("0x9F918801", "44656661756C7420506172616D6574657273"),
      node("0xBF918800",
           {node("0x1000",
                 {leaf("0x9F06", visa), leaf("0x9F928101", "0003"), leaf("0x9F928100", "05010000"),
                  leaf("0x9F92810D", "000000010000"),  // 100.00
                  leaf("0x9F92810F", "000000005000"),  // the contact floor limit, 50
                  leaf("0x9F92810E", "000000002500"),  // 25.00
                  leaf("0x9F66", hex_of(dev, visa, KD_icc_gen_9F66)),
                  leaf("0x9F918709", "DC4000A800"), leaf("0x9F91870A", "0010000000"),
                  leaf("0x9F91870B", "DC4004F800"), leaf("0x9F91841D", "656E66726573"),
                  leaf("0x9FA15D", "56495341"), leaf("0x9F91831E", "01"),
                  leaf("0x9F33", cless_9f33(dev, visa))})}),
      node("0xBF918801", {node("0x1000", {leaf("0x9F06", "A000000003"), leaf("0x9F22", "92"),
                                          leaf("0x9F918704", kModulus),
                                          leaf("0x9F918703", "03"),
                                          leaf("0x9F918702", kChecksum)})}),
      node("0xBF918802", {}),
      node("0xBF918803",
           {node("0x1000", {leaf("0x9F928210", "03000000"), leaf("0x9F928212", "00001770"),
                            leaf("0x9F928214", "01"), leaf("0x9F918804", "03A980"),
                            leaf("0x9F1A", "0840"), leaf("0x5F2A", "0840"), leaf("0x5F36", "02"),
                            leaf("0x9F40", "F000F0A001"), leaf("0x9F35", "22"),
                            leaf("0x9F01", "012345678901"), leaf("0x9F15", "0000"),
                            leaf("0x9F16", "313132323333343435353636373738"),
                            leaf("0x9F1C", "3132333435363738")})}),
      node("0xBF918804", kernels),
  });
}

// ---- The fixture ----

class RbaLoad : public rba_test::RbaTerminal {
 protected:
  void SetUp() override {
    RbaTerminal::SetUp();
    ASSERT_TRUE(kdevctl::read_load_file(fixture_path(), &load_).ok());
  }
  void TearDown() override {
    RbaTerminal::TearDown();
    KD_load_destroy(load_);
  }
  void opened(const KD_load_t* load, rbasim::Facts facts = isc250()) {
    attach(facts);
    create(KD_DEV_TYPE_INGENICO_RBA, KD_CONN_HID, load);
    ASSERT_EQ(open_and_wait().result(), KD_RESULT_SUCCESS);
    from_ = frame_count();
  }
  Callback& load(bool full) {
    from_ = frame_count();
    full_ = full;
    return run([this](KD_dev_t* d, KD_op_cb_t cb, void* a) { return KD_dev_load(d, full_, cb, a); });
  }
  // The sent messages, a file's 62. chunks as one line with its name.
  Lines sent_by_file() {
    Lines out;
    for (const std::string& p : payloads(from_)) {
      if (p.rfind("62.", 0) != 0) {
        out.push_back(p);
      } else if (p[3] == '0' || p[3] == '1') {
        out.push_back("62. " + p.substr(13, p.find(kLoadFs) - 13));
      }
    }
    return out;
  }
  std::string file(const std::string& name) {
    const auto& files = term().files();
    const auto it = files.find(name);
    return it == files.end() ? std::string() : std::string(it->second.begin(), it->second.end());
  }
  XmlElement read_back(const std::string& name) {
    rbasim::XmlDocument doc;
    std::string error;
    EXPECT_TRUE(rbasim::read_xml(file(name), &doc, &error)) << name << ": " << error;
    EXPECT_EQ(doc.declaration,
              (std::vector<std::pair<std::string, std::string>>{
                  {"version", "1.0"}, {"encoding", "UTF-8"}, {"standalone", "yes"}}));
    return doc.root;
  }
  std::string first_row(const char* version);
  KD_load_t* load_ = nullptr;
  size_t from_ = 0;
  bool full_ = false;
};

const std::string kLoading = std::string("24.MSG.K3Z") + kLoadFs + "TPROMPTLINE1,LOADING...";

std::string gs(std::initializer_list<std::string> parts) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : std::string(1, kLoadGs)) + p;
  return out;
}

TEST_F(RbaLoad, PartialLoadWritesTheTableTheThreeFilesTheSwitchAndTheLoadId) {
  opened(load_);
  Callback& c = load(false);
  ASSERT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  const Lines sent = sent_by_file();
  ASSERT_EQ(sent.size(), 8u);
  EXPECT_EQ(sent[0], kLoading);
  EXPECT_EQ(sent[2], "62. EMVCONTACT.XML");
  EXPECT_EQ(sent[3], "62. EMVCLESS.XML");
  EXPECT_EQ(sent[4], "62. EMVCLPR.XML");
  EXPECT_EQ(sent[5], gs({"60.8", "1", "9"}) + kLoadFs);
  EXPECT_EQ(sent[6], gs({"60.14", "3", "3F2A"}));
  EXPECT_EQ(sent[7], "00.0000");
  EXPECT_EQ(dev()->needs_reboot, 1);

  // The AID processing table: twelve rows, PIN bypass on the fixture's AID only.
  const std::string& table = sent[1];
  ASSERT_EQ(table.rfind("60.", 0), 0u);
  std::vector<std::string> rows;
  size_t at = 3;
  for (size_t fs; (fs = table.find(kLoadFs, at)) != std::string::npos; at = fs + 1) {
    rows.push_back(table.substr(at, fs - at));
  }
  rows.push_back(table.substr(at));
  ASSERT_EQ(rows.size(), 12u);
  EXPECT_EQ(rows[0], gs({"21", "1", "A0000000031010   55 2 02 0 0 0 2"}));
  EXPECT_EQ(rows[1], gs({"21", "2", "A0000000041010   55 0 01 0 0 0 0"}));
  EXPECT_EQ(rows[2], gs({"21", "3", "A0000002771010   55 0 03 0 1 0 0"}));
  EXPECT_EQ(rows[4], gs({"21", "5", "A00000002501     55 0 04 0 0 0 0"}));
  EXPECT_EQ(rows[6], gs({"21", "7", "A0000000980840   55 0 02 1 0 0 0"}));
  EXPECT_EQ(rows[11], gs({"21", "12", "A0000000651010   55 0 08 0 0 0 0"}));
}

TEST_F(RbaLoad, StoredFilesReadBackAsTheTreesOfTheFileFormat) {
  opened(load_);
  ASSERT_EQ(load(false).result(), KD_RESULT_SUCCESS);
  EXPECT_EQ(lines_of(read_back("EMVCONTACT.XML")), lines_of(contact_tree()));
  const std::string cless = lines_of(cless_tree(dev()));
  EXPECT_EQ(lines_of(read_back("EMVCLESS.XML")), cless);
  EXPECT_EQ(lines_of(read_back("EMVCLPR.XML")), cless);
}

TEST_F(RbaLoad, TwoLoadsWriteTheSameBytes) {
  opened(load_);
  ASSERT_EQ(load(false).result(), KD_RESULT_SUCCESS);
  const std::string names[] = {"EMVCONTACT.XML", "EMVCLESS.XML", "EMVCLPR.XML"};
  std::vector<std::string> first;
  for (const std::string& n : names) first.push_back(file(n));
  ASSERT_EQ(load(false).result(), KD_RESULT_SUCCESS);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_FALSE(first[i].empty());
    EXPECT_EQ(file(names[i]), first[i]);
  }
}

TEST_F(RbaLoad, FullLoadWritesTheSettingsFirstAndUploadsEveryFormLast) {
  opened(load_);
  ASSERT_EQ(load(true).result(), KD_RESULT_SUCCESS);
  const Lines sent = sent_by_file();
  ASSERT_GE(sent.size(), 12u);
  EXPECT_EQ(sent[0].rfind("60.", 0), 0u);
  EXPECT_EQ(sent[1], "00.0000");
  EXPECT_EQ(sent[2], kLoading);
  for (const std::string& p : sent) {
    EXPECT_NE(p.rfind("61.", 0), 0u) << p;
    EXPECT_NE(p.rfind("63.", 0), 0u) << p;
  }
  const auto loadid = std::find(sent.begin(), sent.end(), gs({"60.14", "3", "3F2A"}));
  ASSERT_NE(loadid, sent.end());
  const Lines forms(loadid + 2, sent.end());
  ASSERT_FALSE(forms.empty());
  EXPECT_EQ(forms.front(), "62. HVAD.PNG");
  EXPECT_EQ(forms.back(), "62. HVCSEL.K3Z");
}

TEST_F(RbaLoad, RecordWithoutRidsOrContactlessSkipsTableAndFiles) {
  KD_load_t* bare = KD_load_create();
  KD_load_set_emvfield(bare, "", KD_LOAD_FIELD_LOADID, "77", false);
  opened(bare);
  ASSERT_EQ(load(false).result(), KD_RESULT_SUCCESS);
  EXPECT_EQ(sent_by_file(), (Lines{kLoading, gs({"60.8", "1", "0"}) + kLoadFs,
                                   gs({"60.14", "3", "77"}), "00.0000"}));
  EXPECT_EQ(dev()->needs_reboot, 0);
  KD_load_destroy(bare);
}

// The value of the AID processing table's first row on a terminal at `version`.
std::string RbaLoad::first_row(const char* version) {
  rbasim::Facts f = isc250();
  f.version = version;
  opened(load_, f);
  EXPECT_EQ(load(false).result(), KD_RESULT_SUCCESS);
  const Lines sent = sent_by_file();
  if (sent.size() < 2) return "";
  const std::string row = sent[1].substr(0, sent[1].find(kLoadFs));
  return row.substr(row.rfind(kLoadGs) + 1);
}

TEST_F(RbaLoad, PinBypassFlagOfTheTerminalIsOffBeforeVersion22) {
  EXPECT_EQ(first_row("2199"), "A0000000031010   55 2 02 0 0 0 0");  // 210909
}

TEST_F(RbaLoad, PinBypassFlagOfTheTerminalIsOnFromVersion22) {
  EXPECT_EQ(first_row("2200"), "A0000000031010   55 2 02 0 0 0 2");  // 220000
}

TEST_F(RbaLoad, FailedContactUploadEndsTheLoadBeforeTheLoadId) {
  rbasim::Facts f = isc250();
  f.upload_status = "4";
  opened(load_, f);
  Callback& c = load(false);
  EXPECT_EQ(c.result(), KD_RESULT_DEVICE_ERROR);
  EXPECT_EQ(c.value("error").rfind("Failed to upload EMV contact configuration: ", 0), 0u)
      << c.value("error");
  for (const std::string& p : sent_by_file()) EXPECT_NE(p.rfind("60.14", 0), 0u);
}

// ---- The contactless generators on records of their own ----

class RbaClessFiles : public RbaLoad {
 protected:
  void SetUp() override {
    RbaLoad::SetUp();
    record_ = KD_load_create();
    // Mastercard with its contactless capabilities; Amex; two CA key RIDs, one of no table AID.
    KD_load_set_emvfield(record_, "A0000000041010", KD_LOAD_FIELD_TERMCAPS, "E068C8", true);
    KD_load_set_emvfield(record_, "A00000002501", KD_LOAD_FIELD_CTLS_FLOOR_LIMIT, "9999.99", true);
    KD_load_set_emvfield(record_, "", KD_LOAD_FIELD_EMV_TESTMODE, "yes", false);
    KD_load_add_capk(record_, "A000000152", "5A", "AABB", "03", "CC");
    KD_load_add_capk(record_, "A000000065", "10", "DDEE", "03", "FF");
  }
  void TearDown() override {
    RbaLoad::TearDown();
    KD_load_destroy(record_);
  }
  KD_load_t* record_ = nullptr;
};

TEST_F(RbaClessFiles, MastercardCvmBytesComeFromTheCapabilitiesExceptInThePanRetrievalFile) {
  opened(record_);
  for (bool pan : {false, true, false}) {  // the pass is set per file, so the third is the first
    SCOPED_TRACE(pan);
    const XmlElement top = cless_top(dev(), pan);
    const XmlElement* aids = child(top, "0xBF918800");
    ASSERT_NE(aids, nullptr);
    ASSERT_EQ(aids->children.size(), 2u);  // Mastercard, then Amex
    const XmlElement& mc = aids->children[0];
    ASSERT_EQ(mc.children.size(), 37u);
    EXPECT_EQ(mc.children[0].text, "A0000000041010");
    EXPECT_EQ(child(mc, "0x9F918504")->text, "E060C8");  // above the CVM limit: no CVM bit off
    EXPECT_EQ(child(mc, "0x9F918505")->text, "E008C8");
    EXPECT_EQ(child(mc, "0x9F918523")->text, "E0");
    EXPECT_EQ(child(mc, "0x9F918524")->text, pan ? "08" : "C8");
    EXPECT_EQ(child(mc, "0x9F918525")->text, pan ? "D8" : "60");
    EXPECT_EQ(child(mc, "0x9F918526")->text, pan ? "08" : "08");
    EXPECT_EQ(child(mc, "0x9F91851B")->text, "00");
    EXPECT_EQ(child(mc, "0x9F91851D")->text, "000000999999");
  }
}

TEST_F(RbaClessFiles, AmexFloorLimitIsOneCentAboveTheRecords) {
  opened(record_);
  const XmlElement top = cless_top(dev(), false);
  const XmlElement& amex = child(top, "0xBF918800")->children[1];
  ASSERT_EQ(amex.children.size(), 19u);
  EXPECT_EQ(child(amex, "0x9F92810D")->text, "000001000000");  // 9999.99 + 0.01
  EXPECT_EQ(child(amex, "0x9F1B")->text, "00000000");
}

TEST_F(RbaClessFiles, AmexFloorLimitWithoutAValueIsTenThousand) {
  KD_load_t* none = KD_load_create();
  KD_load_set_emvfield(none, "A00000002501", KD_LOAD_FIELD_TAC_DEFAULT, "DC50840000", true);
  opened(none);
  const XmlElement top = cless_top(dev(), false);
  const XmlElement& amex = child(top, "0xBF918800")->children[0];
  EXPECT_EQ(child(amex, "0x9F92810D")->text, "000001000000");
  KD_load_destroy(none);
}

TEST_F(RbaClessFiles, CaKeysOfRidsWithoutATableAidAreLeftOut) {
  opened(record_);
  const XmlElement top = cless_top(dev(), false);
  const XmlElement* keys = child(top, "0xBF918801");
  ASSERT_NE(keys, nullptr);
  ASSERT_EQ(keys->children.size(), 1u);
  EXPECT_EQ(keys->children[0].children[0].text, "A000000152");
  EXPECT_EQ(tags_of(keys->children[0]),
            (std::vector<std::string>{"0x9F06", "0x9F22", "0x9F918704", "0x9F918703", "0x9F918702"}));
}

TEST_F(RbaClessFiles, TestModeBlocksComeFromVersion230246) {
  opened(record_);
  kd::rba::data(dev())->version = 230245;
  EXPECT_EQ(tags_of(cless_top(dev(), false)),
            (std::vector<std::string>{"0x9F918801", "0xBF918800", "0xBF918801", "0xBF918802",
                                      "0xBF918803", "0xBF918804"}));
  kd::rba::data(dev())->version = 230246;
  const XmlElement top = cless_top(dev(), false);
  EXPECT_EQ(tags_of(top), (std::vector<std::string>{"0x9F918801", "0xBF918800", "0xBF918203",
                                                    "0xBF918801", "0xBF918802", "0xBF918803",
                                                    "0xBF918804"}));
  const XmlElement* block = child(top, "0xBF918203");
  ASSERT_EQ(block->children.size(), 2u);
  EXPECT_EQ(block->children[1].children[0].text, "0B");
  // Test mode leaves 0x40 of the first 9F6E byte as the kernel generator made it.
  const XmlElement* amex = &child(top, "0xBF918800")->children[1];
  K_buf_t* b = K_buf_create(8);
  KD_icc_gen_amex_9F6E(dev(), "A00000002501", b);
  char first[3];
  std::snprintf(first, sizeof first, "%02X", K_buf_data(b)[0]);
  K_buf_destroy(b);
  EXPECT_EQ(child(*amex, "0x9F6E")->text.substr(0, 2), first);
}

}  // namespace
