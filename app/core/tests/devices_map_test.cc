// The device map: in-use marks of devices and of the window, reap times and kept handles.

#include <gtest/gtest.h>
#include <stdio.h>

#include <string>

#include "core/devices/devices.h"
#include "core/txn/txn.h"
#include "kbase/time.h"
#include "kdevices/kd_dev.h"

namespace {

// Exercises the device map through its C calls: who holds a uid, when a device is due for reaping,
// and which handle is kept for it. The calls take no map argument and work on shared state, so the
// fixture sets the map up before each test and drops it afterwards. txn() makes transactions that
// carry just an id and a device uid and that the fixture owns; holder() turns the null for a free
// uid into text that can be compared.
class DeviceMap : public ::testing::Test {
 protected:
  void SetUp() override { h_devices_init(); }
  void TearDown() override {
    // The transactions are destroyed while the map still exists; dropping the map last keeps marks
    // and reap times from leaking into the next test.
    for (h_txn_t* t : txns_) h_txn_destroy(t);
    h_devices_deinit();
  }
  h_txn_t* txn(const char* h_id, const char* uid) {
    h_txn_t* t = h_txn_create(nullptr, nullptr, nullptr);
    t->h_id = h_id;
    t->dev_uid = uid;
    txns_.push_back(t);
    return t;
  }
  static std::string holder(const char* uid) {
    const char* h = h_devices_get_tran_uid(uid);
    return h ? h : "<none>";
  }

 private:
  std::vector<h_txn_t*> txns_;
};

TEST_F(DeviceMap, SecondMarkBySameIdHoldsAnotherIdIsRefusedAndOwnerKept) {
  const char* uid = "HID:ingenico_rba";
  EXPECT_TRUE(h_devices_inuse_mark(uid, "a", false));
  // Marks are not counted: after these two successful marks by "a", the single unmark below frees
  // the uid for "b".
  EXPECT_TRUE(h_devices_inuse_mark(uid, "a", false));
  EXPECT_FALSE(h_devices_inuse_mark(uid, "b", false));
  EXPECT_FALSE(h_devices_inuse_mark(uid, "A", true));  // exact compare
  EXPECT_EQ(holder(uid), "a");
  EXPECT_EQ(h_devices_holder(uid), "a");
  h_devices_inuse_unmark(uid);
  EXPECT_EQ(holder(uid), "<none>");
  EXPECT_TRUE(h_devices_inuse_mark(uid, "b", false));
  EXPECT_EQ(holder(uid), "b");
}

TEST_F(DeviceMap, EmptyUidOrIdNeverMarks) {
  EXPECT_FALSE(h_devices_inuse_mark("", "a", false));
  EXPECT_FALSE(h_devices_inuse_mark("HID:seiko", "", false));
  EXPECT_FALSE(h_devices_inuse_mark(nullptr, "a", false));
  h_devices_inuse_unmark("");
  EXPECT_EQ(h_devices_holder(""), "");
  // A reap time of 0 means that none is set.
  EXPECT_EQ(h_devices_get_reap_time(""), 0);
}

TEST_F(DeviceMap, ReapTimeIsFifteenMinutesAheadAndClearedByUnmarkAndMark) {
  const char* uid = "HID:ingenico_rba";
  ASSERT_TRUE(h_devices_inuse_mark(uid, "a", false));
  const int64_t before = K_time();
  h_devices_update_reap_time(uid);
  const int64_t reap = h_devices_get_reap_time(uid);
  // The clock may tick between the calls, so the value is bounded from both sides. With before =
  // 1000 and the update at 1001, reap is 1901, which lies between 1900 and the later K_time() +
  // 900.
  EXPECT_GE(reap, before + 900);
  EXPECT_LE(reap, K_time() + 900);
  h_devices_clear_reap_time(uid);
  EXPECT_EQ(h_devices_get_reap_time(uid), 0);
  h_devices_update_reap_time(uid);
  h_devices_inuse_unmark(uid);
  EXPECT_EQ(h_devices_get_reap_time(uid), 0);
  // A free uid can carry a reap time as well. Taking the device again has to clear it, or the
  // device would come due while in use.
  h_devices_update_reap_time(uid);
  ASSERT_TRUE(h_devices_inuse_mark(uid, "b", false));
  EXPECT_EQ(h_devices_get_reap_time(uid), 0);
}

TEST_F(DeviceMap, ReapIsDueOnlyOncePassedOrForcedAndThenCleared) {
  h_txn_t* t = txn("a", "HID:ingenico_rba");
  // Starts at a value other than 0, so that the 0 expected below proves reap_due wrote it.
  uint64_t log_id = 7;
  EXPECT_FALSE(h::devices::reap_due(t, true, &log_id));  // no reap time
  h_devices_update_reap_time("HID:ingenico_rba");
  EXPECT_FALSE(h::devices::reap_due(t, false, &log_id));  // 900 s ahead
  EXPECT_TRUE(h::devices::reap_due(t, true, &log_id));
  EXPECT_EQ(log_id, 0u);  // no handle kept
  EXPECT_EQ(h_devices_get_reap_time("HID:ingenico_rba"), 0);
  // The successful call used up the reap time, so even a forced call finds nothing due.
  EXPECT_FALSE(h::devices::reap_due(t, true, &log_id));
}

TEST_F(DeviceMap, ReleaseOfTransactionUnmarksItsDevice) {
  h_txn_t* t = txn("a", "SER:/dev/ttyS0:ingenico_upp");
  ASSERT_TRUE(h_devices_inuse_mark(t->dev_uid.c_str(), "a", false));
  h::devices::release(t);
  // The id "b" can take the uid only if release removed the mark held by "a".
  EXPECT_TRUE(h_devices_inuse_mark(t->dev_uid.c_str(), "b", false));
}

TEST_F(DeviceMap, KeptHandleBelongsToItsUidOnly) {
  h_txn_t* a = txn("a", "HID:ingenico_rba");
  h_txn_t* b = txn("b", "HID:SIM0002:ingenico_rba");
  h_txn_t* none = txn("c", "");
  KD_dev_t* dev = h_device_create(KD_CONN_HID, KD_DEV_TYPE_INGENICO_RBA, "");
  ASSERT_NE(dev, nullptr);
  h_devices_set_device(a, dev);
  // This transaction has an empty uid, so there is no key to keep the handle under; the handle
  // stays with the uid of a.
  h_devices_set_device(none, dev);  // ignored
  EXPECT_EQ(h_devices_get_device(a), dev);
  EXPECT_EQ(h_devices_get_device(b), nullptr);
  EXPECT_EQ(h_devices_get_device(none), nullptr);
  // The map destroys the handle it keeps at deinit.
}

TEST_F(DeviceMap, SerialHandleOnlyForACharacterDevice) {
  struct Case {
    const char* path;
    bool made;
  };
  const std::string file = ::testing::TempDir() + "devices_map_not_a_port";
  FILE* f = fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  // /dev/null is a character device and so passes for a port. A regular file, a missing path and
  // an empty path each have to give null.
  const Case cases[] = {
      {"/dev/null", true}, {file.c_str(), false}, {"/nonexistent/tty", false}, {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    KD_dev_t* dev = h_device_create(KD_CONN_SERIAL, KD_DEV_TYPE_INGENICO_RBA, c.path);
    EXPECT_EQ(dev != nullptr, c.made);
    KD_destroy(dev, nullptr, nullptr);
  }
  remove(file.c_str());
}

TEST_F(DeviceMap, WindowIsMarkedUnderTheSystemIdLikeADevice) {
  const std::string sid = h_devices_system_id();
  ASSERT_FALSE(sid.empty());
  EXPECT_EQ(sid, h_devices_system_id());
  // Neither transaction has a device uid: the window's mark is filed under the system id, and the
  // transaction ids alone decide who holds it. A repeated mark by "a" succeeds while "b" is
  // refused until the release.
  h_txn_t* a = txn("a", "");
  h_txn_t* b = txn("b", "");
  EXPECT_TRUE(h_devices_inuse_mark_gui(a));
  EXPECT_TRUE(h_devices_inuse_mark_gui(a));
  EXPECT_FALSE(h_devices_inuse_mark_gui(b));
  EXPECT_EQ(h_devices_holder(sid.c_str()), "a");
  h::devices::release_gui(a);
  EXPECT_EQ(h_devices_holder(sid.c_str()), "");
  EXPECT_TRUE(h_devices_inuse_mark_gui(b));
  h_devices_inuse_unmark_gui();
}

}  // namespace
