// The card entry interfaces offered for a device, a merchant and the entry attempts so far.

#include <gtest/gtest.h>

#include "flows/merchant/merchinfo.h"
#include "flows/payment/entrymodes.h"

namespace {

// These three names serve both the disabled and the modes columns of the table, so a row reads as
// a sum of interfaces, and 0 means that no interface is offered.
constexpr uint32_t kSwipe = KD_INTERFACE_MSR;
constexpr uint32_t kInsert = KD_INTERFACE_CONTACT;
constexpr uint32_t kTap = KD_INTERFACE_CONTACTLESS;
constexpr uint32_t kAllCaps = KD_CAP_EMV | KD_CAP_TAP | KD_CAP_MSR;

// Everything up to disabled is input and modes is the exact mask expected. The attempt counters
// are set directly: 2 failures keep an interface and 3 drop it.
struct Case {
  const char* name;
  uint32_t caps;
  bool contact_types;      // the merchant has contact EMV card types
  bool contactless_types;  // and contactless ones
  bool disable_msr;        // the merchant's "disable_msr_entry" flag
  bool force_insert;
  uint64_t chip, tap, swipe;  // failed attempts
  uint32_t disabled;
  uint32_t modes;
};

// Two rows show the forced chip giving way: with 2 failed chip reads only insert is offered, with
// 3 it is dropped and swipe and tap come back. Disabling insert does not bring them back, so that
// row expects 0.
const Case kCases[] = {
    {"everything offered", kAllCaps, true, true, false, false, 0, 0, 0, 0, kSwipe | kInsert | kTap},
    {"swipe only device", KD_CAP_MSR, true, true, false, false, 0, 0, 0, 0, kSwipe},
    {"merchant without EMV types", kAllCaps, false, false, false, false, 0, 0, 0, 0, kSwipe},
    {"contact types only", kAllCaps, true, false, false, false, 0, 0, 0, 0, kSwipe | kInsert},
    {"contactless types only", kAllCaps, false, true, false, false, 0, 0, 0, 0, kSwipe | kTap},
    {"chip without tap reader", KD_CAP_EMV | KD_CAP_MSR, true, true, false, false, 0, 0, 0, 0,
     kSwipe | kInsert},
    {"merchant disables swipe", kAllCaps, true, true, true, false, 0, 0, 0, 0, kInsert | kTap},
    {"chip must be used", kAllCaps, true, true, false, true, 2, 0, 0, 0, kInsert},
    {"chip must be used but failed 3 times", kAllCaps, true, true, false, true, 3, 0, 0, 0,
     kSwipe | kTap},
    {"chip must be used without a chip reader", KD_CAP_TAP | KD_CAP_MSR, true, true, false, true, 0,
     0, 0, 0, kSwipe | kTap},
    {"3 failed taps", kAllCaps, true, true, false, false, 0, 3, 0, 0, kSwipe | kInsert},
    {"3 failed swipes", kAllCaps, true, true, false, false, 0, 0, 3, 0, kInsert | kTap},
    {"2 failures of each keep all", kAllCaps, true, true, false, false, 2, 2, 2, 0,
     kSwipe | kInsert | kTap},
    {"contactless disabled", kAllCaps, true, true, false, false, 0, 0, 0, kTap, kSwipe | kInsert},
    {"disabled chip when it must be used", kAllCaps, true, true, false, true, 0, 0, 0, kInsert, 0},
    {"nothing left", kAllCaps, true, true, true, false, 3, 3, 0, 0, 0},
};

TEST(EntryModes, OfferedInterfaces) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh transaction for each row keeps attempts and disabled interfaces from carrying over.
    h_txn_s txn;
    txn.dev_caps = c.caps;
    txn.merchinfo = h_merchinfo_create();
    txn.merchinfo->emv_contact_types = c.contact_types ? 1 : 0;
    txn.merchinfo->emv_contactless_types = c.contactless_types ? 1 : 0;
    if (c.disable_msr) txn.merchinfo->flags.insert("disable_msr_entry");
    txn.force_insert = c.force_insert;
    txn.chip_attempts = c.chip;
    txn.tap_attempts = c.tap;
    txn.swipe_attempts = c.swipe;
    txn.disabled_interfaces = c.disabled;
    EXPECT_EQ(h_get_entrymodes(&txn), c.modes);
    h_merchinfo_destroy(txn.merchinfo);
    // The record was destroyed by hand, so the pointer is cleared before the transaction goes out
    // of scope.
    txn.merchinfo = nullptr;
  }
}

TEST(EntryModes, WithoutMerchantRecordOnlySwipe) {
  // merchinfo is left unassigned here. The device can do everything, yet the answer equals that of
  // a merchant without EMV types.
  h_txn_s txn;
  txn.dev_caps = kAllCaps;
  EXPECT_EQ(h_get_entrymodes(&txn), kSwipe);
}

}  // namespace
