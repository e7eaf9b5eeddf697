// The family list: every listed family fills only the slots of capabilities its types'
// descriptors declare, and a type that no family serves keeps every slot empty.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/dev/descriptor.h"
#include "core/dev/device.h"
#include "kbase/event.h"
#include "kdevices/kd_dev.h"

namespace {

// The slots whose operation needs a capability, with the capability bits that allow them.
struct CapSlot {
  const char* slot;
  // Any one of these bits is enough to allow the slot.
  KD_dev_caps_t caps;
  bool (*filled)(const KD_driver_slots_t& s);
};
// The payment slots serve chip, tap and swipe alike, so a device with only one of the three may
// fill them.
constexpr KD_dev_caps_t kCard = KD_CAP_EMV | KD_CAP_TAP | KD_CAP_MSR;
// Only slots listed here are checked, so a new slot that depends on a capability needs its own
// row. The lambdas capture nothing and so convert to plain function pointers, which lets the table
// be constexpr.
constexpr CapSlot kCapSlots[] = {
    {"payment_begin", kCard, [](const KD_driver_slots_t& s) { return s.payment_begin != nullptr; }},
    {"payment_start", kCard, [](const KD_driver_slots_t& s) { return s.payment_start != nullptr; }},
    {"payment_start_cancel", kCard,
     [](const KD_driver_slots_t& s) { return s.payment_start_cancel != nullptr; }},
    {"payment_continue", kCard,
     [](const KD_driver_slots_t& s) { return s.payment_continue != nullptr; }},
    {"payment_complete", kCard,
     [](const KD_driver_slots_t& s) { return s.payment_complete != nullptr; }},
    {"nonfinancial_swipe", KD_CAP_MSR,
     [](const KD_driver_slots_t& s) { return s.nonfinancial_swipe != nullptr; }},
    {"keyed", KD_CAP_KEY, [](const KD_driver_slots_t& s) { return s.keyed != nullptr; }},
    {"pin", KD_CAP_PIN | KD_CAP_GIFTPIN, [](const KD_driver_slots_t& s) { return s.pin != nullptr; }},
    {"signature", KD_CAP_SIGNATURE,
     [](const KD_driver_slots_t& s) { return s.signature != nullptr; }},
    {"input", KD_CAP_FREEFORM, [](const KD_driver_slots_t& s) { return s.input != nullptr; }},
    {"select_amount", KD_CAP_AMOUNTPROMPT,
     [](const KD_driver_slots_t& s) { return s.select_amount != nullptr; }},
    {"select_list", KD_CAP_LIST,
     [](const KD_driver_slots_t& s) { return s.select_list != nullptr; }},
    {"confirm", KD_CAP_CONFIRM, [](const KD_driver_slots_t& s) { return s.confirm != nullptr; }},
    {"e2e_load", KD_CAP_E2E, [](const KD_driver_slots_t& s) { return s.e2e_load != nullptr; }},
    {"mac_generate", KD_CAP_MAC | KD_CAP_MACDUKPT,
     [](const KD_driver_slots_t& s) { return s.mac_generate != nullptr; }},
    {"mac_verify", KD_CAP_MAC | KD_CAP_MACDUKPT,
     [](const KD_driver_slots_t& s) { return s.mac_verify != nullptr; }},
    {"upload_file", KD_CAP_UPLOAD,
     [](const KD_driver_slots_t& s) { return s.upload_file != nullptr; }},
    {"print", KD_CAP_PRINT, [](const KD_driver_slots_t& s) { return s.print != nullptr; }},
    {"reboot", KD_CAP_REBOOT, [](const KD_driver_slots_t& s) { return s.reboot != nullptr; }},
    {"update_pole", KD_CAP_POLEDISPLAY,
     [](const KD_driver_slots_t& s) { return s.update_pole != nullptr; }},
    {"read_barcode", KD_CAP_BARCODEREAD,
     [](const KD_driver_slots_t& s) { return s.read_barcode != nullptr; }},
    {"cashdrawer_open", KD_CAP_CASHDRAWER,
     [](const KD_driver_slots_t& s) { return s.cashdrawer_open != nullptr; }},
};

// Slots a family fills although its type listing leaves the capability out, because its open
// devices report it: the RBA type listing (0x1FFFFE7) has no MAC bits, every RBA model has MAC;
// the XPI listing (0x67FF07) has no signature bit, an accepted XPI PIN pad has it.
struct Beyond {
  const char* family;
  const char* slot;
};
// Each exception covers one slot of one family. The names are compared as strings and must match
// the family list and kCapSlots exactly, or the exception has no effect.
constexpr Beyond kBeyondListing[] = {{"ingenico_rba", "mac_generate"},
                                     {"ingenico_rba", "mac_verify"},
                                     {"xpi", "signature"}};

bool beyond_listing(const char* family, const char* slot) {
  for (const Beyond& b : kBeyondListing) {
    if (std::strcmp(b.family, family) == 0 && std::strcmp(b.slot, slot) == 0) return true;
  }
  return false;
}

// The device type whose create function is `create`; 0 when none.
KD_dev_type_t type_of(kd::CreateFn create) {
  // Types count up from 1 without gaps until the first null descriptor, which leaves 0 free to
  // mean none. If several types share a create function, the lowest one is returned, and its
  // capabilities are the ones checked.
  for (KD_dev_type_t t = 1; kd::descriptor(t) != nullptr; ++t) {
    if (kd::descriptor(t)->create == create) return t;
  }
  return 0;
}

KD_conn_type_t some_conn(KD_dev_type_t type) {
  const KD_conn_type_t conns = kd::descriptor(type)->conns;
  // Negating in two's complement keeps the lowest set bit and inverts the bits above it, so the
  // AND leaves that bit alone: 0110 becomes 1010, and 0110 & 1010 is 0010. A value of 0 gives 0.
  return conns & (~conns + 1);  // the lowest bit
}

class FamilyTable : public ::testing::Test {
 protected:
  void SetUp() override {
    el_ = K_event_loop_create_virtual(1);
    ASSERT_NE(el_, nullptr);
    KD_init(el_, "Halvani test 1.0");
  }
  void TearDown() override {
    // The tests destroy their devices without running the loop, so pending work is finished here,
    // while the library and the loop still exist.
    K_event_loop_run_until_idle(el_);
    KD_deinit();
    K_event_loop_destroy(el_);
  }
  K_event_loop_t* el_ = nullptr;
};

TEST_F(FamilyTable, ListedFamiliesFillOnlySlotsOfDeclaredCapabilities) {
  // The list ends at a row with a null create. If that is already the first row, the loop below
  // would check nothing and pass, so the test reports a skip instead.
  if (kd::kFamilySlots[0].create == nullptr) {
    GTEST_SKIP() << "no driver family is in the family list yet: nothing to check";
  }
  for (const kd::FamilySlots* f = kd::kFamilySlots; f->create != nullptr; ++f) {
    const KD_dev_type_t type = type_of(f->create);
    SCOPED_TRACE(std::string(f->family) + ", type " + std::to_string(type));
    // Has to stop the test here: 0 is no valid type, and the next steps read the type's descriptor
    // through a pointer.
    ASSERT_NE(type, 0u) << "the row names no type's create function";
    ASSERT_NE(f->slots, nullptr);
    // An empty location will do, because the device is never opened and only its slots are read.
    KD_dev_t* dev = KD_create(some_conn(type), type, "", nullptr, 0);
    ASSERT_NE(dev, nullptr) << "the family's slot function refused the record";
    const KD_dev_caps_t declared = kd::descriptor(type)->caps;
    for (const CapSlot& c : kCapSlots) {
      // The check runs one way only. A filled slot needs a declared capability, but a declared
      // capability with an empty slot is no failure. For example, a type that declares only
      // KD_CAP_MSR may fill payment_begin, while a filled pin slot would be reported.
      if (c.filled(dev->slots) && !beyond_listing(f->family, c.slot)) {
        EXPECT_NE(declared & c.caps, 0u)
            << "slot " << c.slot << " is filled but the descriptor declares none of 0x"
            << std::hex << c.caps;
      }
    }
    KD_destroy(dev, nullptr, nullptr);
  }
}

TEST_F(FamilyTable, TypeOfNoListedFamilyKeepsEverySlotEmpty) {
  const KD_driver_slots_t empty{};
  for (KD_dev_type_t type = 1; kd::descriptor(type) != nullptr; ++type) {
    // Types with a listed family belong to the test above; here only the rest are created.
    if (kd::family_slots(kd::descriptor(type)->create) != nullptr) continue;
    SCOPED_TRACE("type " + std::to_string(type));
    KD_dev_t* dev = KD_create(some_conn(type), type, "", nullptr, 0);
    ASSERT_NE(dev, nullptr);
    // Comparing the whole structure covers each slot, including those that have no row in
    // kCapSlots.
    EXPECT_EQ(std::memcmp(&dev->slots, &empty, sizeof empty), 0);
    KD_destroy(dev, nullptr, nullptr);
  }
}

}  // namespace
