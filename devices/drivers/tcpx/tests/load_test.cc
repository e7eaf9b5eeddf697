// The EMV load against the in-process terminal on the virtual clock: the initialisation data's
// layout as the terminal reassembled it, the chunks, the answers that end the load, and the
// load id saved and read back.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/dev/device.h"
#include "drivers/tcpx/driver.h"
#include "drivers/tcpx/flows.h"
#include "drivers/tcpx/init_data.h"
#include "drivers/tcpx/tests/terminal_fixture.h"
#include "kbase/store.h"
#include "kdevices/kd_load.h"

namespace {

using tcpx_test::Callback;
using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

// The first five bytes of an AID are its RID, so these two AIDs give the two RIDs A000000003 and
// A000000004 that the load is expected to list.
constexpr const char* kContactAid = "A0000000031010";
constexpr const char* kClessAid = "A0000000041010";

// tests/data/load1.init: what the terminal simulator reassembled from a load of
// tests/data/load1.ini, the record below.
Bytes golden() {
  // The data file is found beside this source, so the path the compiler saw must still be readable
  // when the test runs. If the file cannot be opened the result is empty, and the comparison fails
  // instead of throwing.
  const std::string here = __FILE__;
  const std::string path = here.substr(0, here.rfind('/')) + "/data/load1.init";
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Two RIDs, a CA public key, a contact AID, a contactless-only AID and load id LOAD-0001.
KD_load_t* load1() {
  // The caller owns the returned load. An empty AID sets a field for the whole terminal, and the
  // last argument picks the contact (false) or contactless (true) side.
  KD_load_t* l = KD_load_create();
  KD_load_set_emvfield(l, "", KD_LOAD_FIELD_TERMCAPS, "E0F8C8", false);
  KD_load_set_emvfield(l, "", KD_LOAD_FIELD_ADDLTERMCAPS, "F000F0A001", false);
  KD_load_set_emvfield(l, "", KD_LOAD_FIELD_COUNTRYCODE, "0840", false);
  KD_load_set_emvfield(l, "", KD_LOAD_FIELD_CURRENCYCODE, "0840", false);
  KD_load_set_emvfield(l, "", KD_LOAD_FIELD_LOADID, "LOAD-0001", false);
  KD_load_set_emvfield(l, kContactAid, KD_LOAD_FIELD_AID_VERSION, "008C", false);
  KD_load_set_emvfield(l, kContactAid, KD_LOAD_FIELD_OFFLINE_FLOOR_LIMIT, "10.00", false);
  KD_load_set_emvfield(l, kClessAid, KD_LOAD_FIELD_AID_VERSION, "0002", true);
  KD_load_set_emvfield(l, kClessAid, KD_LOAD_FIELD_CTLS_FLOOR_LIMIT, "50.00", true);
  // Key fields are hex text: 352 digits make a 176-byte modulus and 40 digits a 20-byte checksum.
  KD_load_add_capk(l, "A000000003", "92", std::string(352, 'A').c_str(), "03",
                   std::string(40, 'C').c_str());
  return l;
}

// Low byte first, so 34 12 reads as 0x1234, unlike the lengths in VEGA TLVs, which are high byte
// first. at() throws past the end, so a short record fails the test instead of reading stray
// memory.
uint16_t le16(const Bytes& b, size_t at) {
  return static_cast<uint16_t>(b.at(at) | (b.at(at + 1) << 8));
}

// Does no range check: at + n must lie within b.
std::string str(const Bytes& b, size_t at, size_t n) {
  return std::string(b.begin() + static_cast<std::ptrdiff_t>(at),
                     b.begin() + static_cast<std::ptrdiff_t>(at + n));
}

class TcpxLoad : public tcpx_test::TcpxTerminal {
 protected:
  void opened(const tcpxsim::Facts& facts = {}) {
    attach(facts);
    Callback& c = open_and_wait();
    ASSERT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
    // The device's old load is destroyed before its pointer is replaced, and the device takes over
    // the new one. Each open installs a fresh load, so a field changed by one round does not reach
    // the next.
    KD_load_destroy(dev()->load);
    dev()->load = load1();
    from_ = frame_count();
  }
  Callback& load() {
    return run([](KD_dev_t* d, KD_op_cb_t cb, void* a) { return KD_dev_load(d, true, cb, a); });
  }
  // Sends `n` bytes of initialisation data held in the state store, without the rest of the
  // load.
  Callback& send_init(size_t n) {
    // A slot is a plain function pointer, so the lambda cannot capture n and reads it from this
    // static. It is assigned on each call because a static's initialiser would run just once and
    // keep the first size.
    static size_t size;
    size = n;
    // Borrows the display operation as a carrier: the framework starts it as usual, but the slot
    // stores the data and installs the send flow, so the flow runs with a normal callback and
    // result.
    dev()->slots.display_string = [](KD_dev_t* d, const char*) -> KD_result_t {
      // The state store gets the block together with the function that deletes it, so the test
      // does not free it.
      K_store_set_ptr(d->state, kd::tcpx::kInitData, new Bytes(size, 0x5A),
                      [](void* p) { delete static_cast<Bytes*>(p); });
      d->sm = KD_tcpx_flow_send_init_data();
      return KD_RESULT_SUCCESS;
    };
    return run(
        [](KD_dev_t* d, KD_op_cb_t cb, void* a) { return KD_dev_display_string(d, "x", cb, a); });
  }
  std::vector<std::string> chunks() {
    std::vector<std::string> out;
    for (const std::string& l : sent(from_)) {
      // The space after the 0 makes this match the whole number.
      if (l.find("scode=0 ") != std::string::npos) out.push_back(l);
    }
    return out;
  }
  size_t from_ = 0;
};

TEST_F(TcpxLoad, LoadSendsTheInitialisationDataAndSavesTheLoadId) {
  opened();
  Callback& c = load();
  ASSERT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  const Bytes& d = term().init_data();
  // Equality with the driver's own copy shows that the chunks were joined without loss; equality
  // with the file then fixes the content.
  ASSERT_EQ(d, *kd::tcpx::init_data(dev()));
  ASSERT_EQ(d, golden());

  // The terminal data: its fields at their offsets.
  const size_t t = 2;
  // The data opens with a two-byte length of the terminal data, so offsets inside that part are
  // counted from t = 2.
  const size_t term_len = le16(d, 0);
  struct Field {
    const char* name;
    size_t at;
    Bytes want;
  };
  const Field fields[] = {
      {"1", 0, {0x00}},
      {"2 termcaps", 1, {0xE0, 0xF8, 0xC8}},
      {"3 addltermcaps", 4, {0xF0, 0x00, 0xF0, 0xA0, 0x01}},
      {"4 countrycode", 9, {0x08, 0x40}},
      {"5 termtype", 11, {0x22}},
      {"6 currencycode", 12, {0x08, 0x40}},
      {"7 currencyexp", 14, {0x02}},
      {"8 currencycode", 15, {0x08, 0x40}},
      {"9 currencyexp", 17, {0x02}},
      {"10 zeros", 18, Bytes(12, 0)},
      {"11 blanks", 30, Bytes(15, ' ')},
      {"16", 89, {0xA0, 0x04, 0x00}},
  };
  // The table and the string checks below join without gaps: the blanks end at 45, three
  // 8-character fields reach 69, 20 more characters reach 89, and three bytes reach the
  // contactless length at 92.
  for (const Field& f : fields) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(Bytes(d.begin() + static_cast<std::ptrdiff_t>(t + f.at),
                    d.begin() + static_cast<std::ptrdiff_t>(t + f.at + f.want.size())),
              f.want);
  }
  EXPECT_EQ(str(d, t + 45, 8), "00000000");
  EXPECT_EQ(str(d, t + 53, 8), "12345678");
  EXPECT_EQ(str(d, t + 61, 8), "12345678");  // the serial number
  EXPECT_EQ(str(d, t + 69, 20), "Y1Z1Y2Z2Y3Z300050104");
  const size_t cless_len = le16(d, t + 92);
  EXPECT_EQ(d.at(t + 94), 0xFF);
  EXPECT_EQ(d.at(t + 95), 0x09);
  // From here offsets depend on the contactless block, whose length was just read: skip the 94
  // fixed bytes, the block, and the 20 bytes after it.
  const size_t msg_at = t + 94 + cless_len + 20;
  ASSERT_EQ(le16(d, msg_at), kd::tcpx::kMessageBlock);
  EXPECT_EQ(d.at(msg_at + 2), 0x01);
  EXPECT_EQ(str(d, msg_at + 3, 16), "ENTER PIN AND OK");
  const size_t after_msg = msg_at + 2 + kd::tcpx::kMessageBlock;
  EXPECT_EQ(str(d, after_msg, 4), "enfr");
  const size_t line_at = after_msg + 8 + 4 + 4;
  const size_t line_len = le16(d, line_at);
  EXPECT_EQ(str(d, line_at + 2, line_len).rfind("CA0C00_ApVis A000000003 A000000004", 0), 0u);
  // The last line must end exactly where the terminal data ends, so a missing or extra byte in any
  // earlier variable part shows up here.
  EXPECT_EQ(line_at + 2 + line_len, t + term_len);

  // The RID data starts with the first RID and its key; the AID data ends with the
  // contactless-only AID, whose contactless block ends FF1C 0000.
  const size_t rid_at = t + term_len;
  EXPECT_EQ(Bytes(d.begin() + static_cast<std::ptrdiff_t>(rid_at + 2),
                  d.begin() + static_cast<std::ptrdiff_t>(rid_at + 7)),
            (Bytes{0xA0, 0, 0, 0, 0x03}));
  EXPECT_EQ(d.at(rid_at + 9), 0x92);  // the key index after its u16 length
  // The RID data also begins with its own length, so the AID data starts after that length field
  // and the bytes it counts.
  const size_t aid_at = rid_at + 2 + le16(d, rid_at);
  const std::optional<Bytes> cless_rec = kd::tcpx::aid_record(dev(), kClessAid);
  ASSERT_TRUE(cless_rec.has_value());
  // The record's second byte is the size of the contactless block, which starts at offset 2, so
  // its last four bytes end at 2 + block.
  const size_t block = (*cless_rec)[1];
  EXPECT_EQ(Bytes(cless_rec->begin() + static_cast<std::ptrdiff_t>(2 + block - 4),
                  cless_rec->begin() + static_cast<std::ptrdiff_t>(2 + block)),
            (Bytes{0xFF, 0x1C, 0, 0}));
  // Searching from the start of the AID data keeps equal bytes in the terminal or RID data from
  // counting as a match.
  const auto found = std::search(d.begin() + static_cast<std::ptrdiff_t>(aid_at), d.end(),
                                 cless_rec->begin(), cless_rec->end());
  EXPECT_NE(found, d.end());
  EXPECT_EQ(Bytes(d.end() - 10, d.end()), (Bytes{0, 0, 0, 0, 0, 1, 0, 0, 0, 0}));

  // The load id: deleted, saved with its zero fill, and read back by the next open's slot.
  EXPECT_EQ(term().saved_loadid_record(), "LOAD-0001" + std::string(291, '\0'));
  const Lines lines = sent(from_);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "60.2FF"), lines.end());
  EXPECT_EQ(lines.back(), "F1 sync type=16 status=0");
  Callback& id = run(
      [](KD_dev_t* dv, KD_op_cb_t cb, void* a) { return KD_dev_get_loadidentifier(dv, cb, a); });
  EXPECT_EQ(id.value("loadid"), "LOAD-0001");
}

TEST_F(TcpxLoad, ChunksOf497BytesTheLastOneSlower) {
  opened();
  ASSERT_EQ(send_init(498).result(), KD_RESULT_SUCCESS);
  std::vector<std::string> c = chunks();
  ASSERT_EQ(c.size(), 2u);
  // Each chunk starts with a flag byte, 01 when more follow and 00 on the last. With it, 497 data
  // bytes fill the 498 that one EMV request can carry, so 498 bytes split into 497 and 1.
  EXPECT_NE(c[0].find("data=015A5A"), std::string::npos);
  EXPECT_NE(c[1].find("data=005A"), std::string::npos);
  EXPECT_EQ(c[1].size(), c[1].find("data=") + 5 + 4);  // 00 and one byte
  EXPECT_EQ(term().init_data().size(), 498u);
  EXPECT_EQ(kd::tcpx::data(dev())->resend_ms, 4500u);

  // Moved on so that chunks() sees the second send alone.
  from_ = frame_count();
  ASSERT_EQ(send_init(497).result(), KD_RESULT_SUCCESS);
  c = chunks();
  ASSERT_EQ(c.size(), 1u);
  // Exactly 497 bytes go out as one chunk already marked as the last, with no empty chunk after
  // it: 498 bytes, two hex digits each.
  EXPECT_EQ(c[0].size(), c[0].find("data=") + 5 + 2 * 498);
  EXPECT_NE(c[0].find("data=005A"), std::string::npos);
}

TEST_F(TcpxLoad, ChunkAnswersThatEndTheLoad) {
  struct Case {
    const char* rcode;
    const char* cless;
    KD_result_t result;
    const char* error;
  };
  // Reason code 11 appears twice because its meaning depends on the terminal: an error when
  // contactless is enabled, a success when it is not.
  const Case cases[] = {
      {"0A", "yes", KD_RESULT_FUNCNOTSUPPORTED,
       "send EMV init data failed (vega): received unexpected ACKafter emv load, this is probably "
       "due to a bug in the contactless EMV params"},
      {"11", "yes", KD_RESULT_FUNCNOTSUPPORTED,
       "send EMV init data failed (vega): contactless enabled, but contactless EMV parameters "
       "weren't accepted during initialization"},
      {"11", "no", KD_RESULT_SUCCESS, ""},
      {"A1", "yes", KD_RESULT_INVALIDUSE,
       "send EMV init data failed (vega): init data bad, validation failed"},
      {"AE", "yes", KD_RESULT_DEVICE_UNSUPPORTED,
       "send EMV init data failed (vega): this device expects EMV load data to be MAC'd: need to "
       "remove MAC session key from slot #4 in NAR to disable init MAC'ing"},
      {"B0", "yes", KD_RESULT_GENERICFAIL,
       "send EMV init data failed (vega): comms error, size mismatch in last chunk of init data"},
      {"77", "yes", KD_RESULT_GENERICFAIL,
       "send EMV init data failed (vega): unexpected reason code 0x77 in response"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.rcode) + " " + k.cless);
    tcpxsim::Facts f;
    f.init_rcode = k.rcode;
    f.cless = k.cless;
    opened(f);
    Callback& c = load();
    EXPECT_EQ(c.result(), k.result);
    EXPECT_EQ(c.value("error"), k.error);
    const Lines lines = sent(from_);
    const bool saved = std::any_of(lines.begin(), lines.end(),
                                   [](const std::string& l) { return l.rfind("60.", 0) == 0; });
    // No 60. frame may go out after a failed load, so the stored load id is neither deleted nor
    // rewritten for data the terminal did not accept.
    EXPECT_EQ(saved, k.result == KD_RESULT_SUCCESS);
    if (k.result != KD_RESULT_SUCCESS) EXPECT_EQ(lines.back(), "F1 sync type=3 status=0");
    ASSERT_EQ(close(), KD_RESULT_SUCCESS);
  }
}

// The limit itself is accepted: 300 characters fill the record completely and leave no zero fill,
// while 301 are refused as invalid use.
TEST_F(TcpxLoad, LoadIdOfThreeHundredIsSavedOneMoreIsRefused) {
  for (const size_t n : {size_t{300}, size_t{301}}) {
    SCOPED_TRACE(n);
    opened();
    // Set after opened(), which has just installed a new load carrying LOAD-0001.
    KD_load_set_emvfield(dev()->load, "", KD_LOAD_FIELD_LOADID, std::string(n, 'L').c_str(), false);
    Callback& c = load();
    if (n == 300) {
      EXPECT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
      EXPECT_EQ(term().saved_loadid_record(), std::string(300, 'L'));
    } else {
      EXPECT_EQ(c.result(), KD_RESULT_INVALIDUSE);
      EXPECT_EQ(c.value("error"), "loadid too long (must be < 300 chars, was 301)");
    }
    ASSERT_EQ(close(), KD_RESULT_SUCCESS);
  }
}

}  // namespace
