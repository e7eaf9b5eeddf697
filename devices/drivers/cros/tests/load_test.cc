// The CROS EMV load against cros-sim's slot models on the virtual clock: slots kept, emptied
// and filled, a second identical load that writes nothing, CAPK slots from gaps and freed slots,
// and a reader that never lists its CAPKs.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "drivers/cros/tests/cros_fixture.h"
#include "kdevices/kd_load.h"

namespace cros_load_test {

using cros_test::Transport;
using kd_drv_test::Callback;

// Loads an EMV record into a simulated reader whose slots are described by small .ini files, and
// checks which writes the driver decides on. A test builds the record, opens the reader with its
// slot files, remembers how many messages the host has sent, and looks at those that follow the
// load. record() has to come before open_with(), because the device is created with the load it
// builds. In the messages, 8272 writes AID and terminal settings, 8280 asks for the CAPK list and
// 8286 writes a CAPK.
constexpr const char* kModulusA = "C1D2E3F40516273849";
constexpr const char* kModulusB = "AABBCCDDEEFF001122";

class CrosLoad : public cros_test::CrosFixture {
 protected:
  // The record is destroyed last, after the base teardown, because the device was created with it.
  void TearDown() override {
    for (const std::string& f : files_) std::remove(f.c_str());
    CrosFixture::TearDown();
    KD_load_destroy(load_);
  }
  std::string file(const std::string& text) {
    // The process id keeps parallel test runs apart and the count of files keeps the files of one
    // test apart: the first ends in _0, the second in _1.
    const std::string path = ::testing::TempDir() + "cros_slots_" + std::to_string(getpid()) + "_" +
                             std::to_string(files_.size()) + ".ini";
    // The temporary stream closes at the end of this statement, so the text is written out before
    // the simulator is given the path.
    std::ofstream(path) << text;
    files_.push_back(path);
    return path;
  }
  // The record: two contact AIDs, a load id and the CAPKs given.
  KD_load_t* record(const std::vector<std::vector<std::string>>& capks) {
    load_ = KD_load_create();
    // The empty AID puts the load id on the record as a whole and not on one application.
    KD_load_set_emvfield(load_, "", KD_LOAD_FIELD_LOADID, "LOAD42", false);
    for (const char* aid : {"A0000000031010", "A0000000041010"}) {
      KD_load_set_emvfield(load_, aid, KD_LOAD_FIELD_TAC_DEFAULT, "FC500C8800", false);
    }
    // An entry holds RID, index, modulus and checksum in that order; the exponent is 03
    // throughout.
    for (const auto& c : capks) {
      EXPECT_EQ(KD_load_add_capk(load_, c[0].c_str(), c[1].c_str(), c[2].c_str(), "03",
                                 c[3].c_str()),
                1);
    }
    return load_;
  }
  void open_with(std::vector<std::string> flags) {
    std::vector<std::string> all = {"--model", "WPC2", "--fw", "0.04.11.93"};
    all.insert(all.end(), flags.begin(), flags.end());
    attach(Transport::kHid, cros_test::facts_of(all));
    ASSERT_NE(create(KD_DEV_TYPE_BBPOS_CROS, conn_of(Transport::kHid), load_), nullptr);
    start_log();
    ASSERT_TRUE(open(dev()));
  }
  // Returns after the load has finished, unlike the callback helpers that leave running the clock
  // to the test.
  Callback& load() {
    Callback& c = callback();
    EXPECT_EQ(KD_dev_load(dev(), false, c.cb(), c.arg()), KD_RESULT_SUCCESS);
    run_until(c);
    return c;
  }
  // `at` is the message count taken before a step, so the search covers just what the host has
  // sent since. An empty prefix returns all of it.
  std::vector<std::string> host_from(size_t at, const std::string& prefix) {
    std::vector<std::string> out;
    const auto& h = sim_->host_messages();
    for (size_t i = at; i < h.size(); ++i) {
      if (h[i].rfind(prefix, 0) == 0) out.push_back(h[i]);
    }
    return out;
  }

  KD_load_t* load_ = nullptr;
  std::vector<std::string> files_;
};

// Slots 0 and 1 hold the two AIDs that record() asks for; slot 2 holds one that the record does
// not know.
const char* kAidSlots =
    "[slot 0]\naid=A0000000031010\n[slot 1]\naid=A0000000041010\n[slot 2]\naid=A000000025010801\n";

TEST_F(CrosLoad, StaleSlotIsEmptiedAndASecondLoadWritesNothing) {
  record({});
  open_with({"--aid-slots", file(kAidSlots)});
  log_text();
  size_t at = sim_->host_messages().size();
  Callback& first = load();
  ASSERT_EQ(first.result(), KD_RESULT_SUCCESS) << first.value("error");
  // Emptying a slot means writing ten FF bytes as its AID. The slot number in the message counts
  // from one, so the simulator's slot 2 is written as 00000003. The lengths add up as 8 + 13 = 21
  // (15 hex) inside E1 and 23 (17 hex) in all.
  const std::vector<std::string> sets = host_from(at, "8272");
  EXPECT_NE(std::find(sets.begin(), sets.end(),
                      "8272000017E115DF837C04000000039F060AFFFFFFFFFFFFFFFFFFFF"),
            sets.end());
  EXPECT_EQ(sim_->aid_of_slot(2), "FFFFFFFFFFFFFFFFFFFF");
  EXPECT_EQ(sim_->aid_of_slot(0), "A0000000031010");
  // The load id is kept in terminal tag 9F4E as ASCII, so these bytes read LOAD42; the identifier
  // request at the end gets it back.
  EXPECT_EQ(sim_->term_tag("9F4E"), "4C4F41443432");
  log_text();
  // Taken anew so that the writes of the first load do not count against the second.
  at = sim_->host_messages().size();
  Callback& second = load();
  ASSERT_EQ(second.result(), KD_RESULT_SUCCESS) << second.value("error");
  EXPECT_TRUE(host_from(at, "8272").empty()) << testing::PrintToString(host_from(at, ""));
  EXPECT_TRUE(host_from(at, "8286").empty());
  const std::string log = log_text();
  EXPECT_NE(log.find("Term params on device are already correct, skipping term param load"),
            std::string::npos);
  Callback& id = callback();
  ASSERT_EQ(KD_dev_get_loadidentifier(dev(), id.cb(), id.arg()), KD_RESULT_SUCCESS);
  run_until(id);
  EXPECT_EQ(id.value("loadid"), "LOAD42");
}

TEST_F(CrosLoad, NewAidWithoutAFreeSlotFailsAndWritesNothingMore) {
  record({});
  // Both slots hold AIDs that the record still wants, so there is neither a free slot nor a stale
  // one for this third AID.
  KD_load_set_emvfield(load_, "A0000000651010", KD_LOAD_FIELD_TAC_DEFAULT, "FC500C8800", false);
  open_with({"--aid-slots", file("[slot 0]\naid=A0000000031010\n[slot 1]\naid=A0000000041010\n")});
  const size_t at = sim_->host_messages().size();
  Callback& c = load();
  EXPECT_EQ(c.result(), KD_RESULT_DEVICE_ERROR);
  EXPECT_EQ(c.value("error"),
            "Can't load AID A0000000651010, out of room. No free AID slot on this device");
  // The load stops at the AIDs and does not go on to ask for the CAPK list.
  EXPECT_TRUE(host_from(at, "8280").empty());
}

TEST_F(CrosLoad, NewCapksFillAGapThenAFreedSlotAndNothingIsEmptied) {
  // Keys 92 and 05 are already in slots 0 and 1, so 94 and 06 are the new ones. The reader's file
  // has no slot 2, and its slot 3 holds a key missing from this record.
  record({{"A000000003", "92", kModulusA, "1111111111111111111111111111111111111111"},
          {"A000000004", "05", kModulusB, "2222222222222222222222222222222222222222"},
          {"A000000003", "94", kModulusB, "3333333333333333333333333333333333333333"},
          {"A000000004", "06", kModulusA, "4444444444444444444444444444444444444444"}});
  const std::string capks = std::string("[slot 0]\nrid=A000000003\nindex=92\nexponent=03\nmodulus=") +
                            kModulusA + "\nchecksum=1111111111111111111111111111111111111111\n" +
                            "[slot 1]\nrid=A000000004\nindex=05\nexponent=03\nmodulus=" +
                            kModulusB + "\nchecksum=2222222222222222222222222222222222222222\n" +
                            "[slot 3]\nrid=A000000025\nindex=01\nexponent=03\nmodulus=" +
                            kModulusA + "\nchecksum=5555555555555555555555555555555555555555\n";
  open_with({"--aid-slots", file(kAidSlots), "--capk-slots", file(capks)});
  const size_t at = sim_->host_messages().size();
  Callback& c = load();
  ASSERT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  // Two updates are enough because the stale key is overwritten in place. CAPK slots are numbered
  // from zero in the message, unlike the AID slots: slot 2 is sent as DF824A0102.
  const std::vector<std::string> updates = host_from(at, "8286");
  ASSERT_EQ(updates.size(), 2u) << testing::PrintToString(updates);
  // Slot 2 gets the first new key, slot 3 the second; no empty key goes out.
  EXPECT_NE(updates[0].find("DF824A0102DF824B05A0000000039F220194"), std::string::npos)
      << updates[0];
  EXPECT_NE(updates[1].find("DF824A0103DF824B05A0000000049F220106"), std::string::npos)
      << updates[1];
  for (const std::string& u : updates) EXPECT_EQ(u.find("0000000000"), std::string::npos) << u;
}

TEST_F(CrosLoad, ReaderThatNeverSendsACapkPageFailsAfterFourRequests) {
  record({});
  open_with({"--aid-slots", file(kAidSlots), "--capk-no-page"});
  const size_t at = sim_->host_messages().size();
  Callback& c = load();
  EXPECT_EQ(c.result(), KD_RESULT_DEVICE_ERROR);
  EXPECT_EQ(c.value("error"), "Failed to retrieve list of CAPK's from device");
  // The first request and three repeats go unanswered before the load gives up.
  EXPECT_EQ(host_from(at, "8280").size(), 4u);
}

// The simulator refuses the write with status 1, and the error names the AID concerned, here the
// first of the record.
TEST_F(CrosLoad, RefusedWriteEndsTheLoad) {
  record({});
  open_with({"--aid-slots", file(kAidSlots), "--set-status", "1"});
  Callback& c = load();
  EXPECT_EQ(c.result(), KD_RESULT_GENERICFAIL);
  EXPECT_EQ(c.value("error"), "load failed, bad parameter(s) for AID A0000000031010");
}

}  // namespace cros_load_test
