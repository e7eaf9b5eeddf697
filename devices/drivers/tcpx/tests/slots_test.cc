// The slot table: each operation's checks and what answers FUNCNOTSUPPORTED while its flow is
// still to come, the slots without a flow, and which keys outlive an operation.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "drivers/tcpx/driver.h"
#include "drivers/tcpx/tests/terminal_fixture.h"
#include "kbase/hash_dict.h"
#include "kbase/list.h"
#include "kbase/store.h"

namespace {

using tcpx_test::Callback;
using Call = std::function<KD_result_t(KD_dev_t*, KD_op_cb_t, void*)>;

// One row of the refusal table. The call has the shape that run() of the fixture wants: it gets
// the device and the callback pair and returns what the library function returned at once.
struct SlotCase {
  const char* name;
  bool emv_active;  // key 1 set before the call
  Call call;
  KD_result_t result;
};

class TcpxSlots : public tcpx_test::TcpxTerminal {};

// Two results are checked for each row. start() expects the library function itself to return
// SUCCESS, and the refusal then comes through the callback, which is what c.result is compared
// with. The device is opened first, so an unopened device can't be the reason for a refusal.
TEST_F(TcpxSlots, ChecksRefuseBeforeAnyFlow) {
  attach();
  ASSERT_EQ(open_and_wait().result(), KD_RESULT_SUCCESS);
  const SlotCase cases[] = {
      {"continue without a transaction", false,
       [](KD_dev_t* d, KD_op_cb_t cb, void* a) {
         return KD_dev_payment_continue(d, 100, false, cb, nullptr, nullptr, a);
       },
       KD_RESULT_CANNOTRUN},
      {"complete without a transaction", false,
       [](KD_dev_t* d, KD_op_cb_t cb, void* a) {
         return KD_dev_payment_complete(d, "8A023030", cb, nullptr, a);
       },
       KD_RESULT_CANNOTRUN},
      {"start cancel without a transaction", false,
       [](KD_dev_t* d, KD_op_cb_t cb, void* a) { return KD_dev_payment_start_cancel(d, cb, a); },
       KD_RESULT_CANNOTRUN},
      {"keyed during a transaction", true,
       [](KD_dev_t* d, KD_op_cb_t cb, void* a) {
         return KD_dev_keyed(d, KD_TRANTYPE_PURCHASE, 100, KD_KEYEDVERIFY_EXP, cb, a);
       },
       KD_RESULT_CANNOTRUN},
      {"clock during a transaction", true,
       [](KD_dev_t* d, KD_op_cb_t cb, void* a) { return KD_dev_set_datetime(d, cb, a); },
       KD_RESULT_CANNOTRUN},
      {"a DUKPT PIN", false,
       [](KD_dev_t* d, KD_op_cb_t cb, void* a) {
         return KD_dev_pin(d, "4111111111111111", KD_PIN_TYPE_DUKPT, cb, a);
       },
       KD_RESULT_FUNCNOTSUPPORTED},
      {"a security code", false,
       [](KD_dev_t* d, KD_op_cb_t cb, void* a) {
         return KD_dev_pin(d, "4111111111111111", KD_PIN_TYPE_SECCODE, cb, a);
       },
       KD_RESULT_FUNCNOTSUPPORTED},
      {"no keys to load", false,
       [](KD_dev_t* d, KD_op_cb_t cb, void* a) {
         return KD_dev_load_ms_keys(d, "", "", "", cb, a);
       },
       KD_RESULT_INVALIDUSE},
      {"an empty confirmation", false,
       [](KD_dev_t* d, KD_op_cb_t cb, void* a) {
         return KD_dev_confirm(d, "", "", KD_TRANTYPE_PURCHASE, 0, cb, a);
       },
       KD_RESULT_INVALIDUSE},
      {"enhanced MAC data with an encrypted member", false,
       [](KD_dev_t* d, KD_op_cb_t cb, void* a) {
         // The row turns on the member marked encrypted; the plain data argument before it is left
         // empty.
         return KD_dev_macgen(d, "", R"([{"data":"QUJD","encrypted":true}])", true, cb, a);
       },
       KD_RESULT_INVALIDUSE},
      {"a payment without a reader", false,
       [](KD_dev_t* d, KD_op_cb_t cb, void* a) {
         return KD_dev_payment_start(d, KD_TRANTYPE_PURCHASE, 100, false, 8, -1, cb, nullptr,
                                     nullptr, a);
       },
       KD_RESULT_FUNCNOTSUPPORTED},
      {"a signature: no slot", false,
       [](KD_dev_t* d, KD_op_cb_t cb, void* a) { return KD_dev_signature(d, cb, a); },
       KD_RESULT_FUNCNOTSUPPORTED},
  };
  for (const SlotCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted anew for each row, so the frames of the open don't matter.
    const size_t before = frame_count();
    // Setting the key by hand puts the driver in the state of a running transaction without
    // playing one against the terminal.
    if (c.emv_active) K_store_set_bool(dev()->state, kd::tcpx::kEmvActive, true);
    Callback& done = run(c.call);
    EXPECT_EQ(done.result(), c.result);
    EXPECT_EQ(frame_count(), before) << "nothing is sent";
    // Keeps the key of one row from reaching the next: the DUKPT PIN row follows two rows that set
    // it and must run without it.
    K_store_remove(dev()->state, kd::tcpx::kEmvActive);
  }
}

// The device is created but never opened, so no terminal is attached. The slots are called
// directly, not through the KD_dev functions, and their answers are read from the device's result
// dictionary.
TEST_F(TcpxSlots, SlotsWithoutAFlowBeforeTheOpen) {
  KD_dev_t* d = make_device();
  EXPECT_EQ(d->slots.caps(d), 0x64B20Du);
  ASSERT_EQ(d->slots.loas(d), KD_RESULT_SUCCESS);
  // 71 characters are the header line (44 with its newline) and the first row (27 with its
  // newline); later rows are not compared.
  EXPECT_EQ(std::string(K_hash_dict_get(d->result, "loa")).substr(0, 71),
            "id,termtype,termcaps,addltermcaps,pinbypass\n8C,22,E028C8,F000F0A001,no\n");
  ASSERT_EQ(d->slots.get_loadid(d), KD_RESULT_SUCCESS);
  // The key must be present with an empty value: EXPECT_STREQ tells a null pointer from "".
  EXPECT_STREQ(K_hash_dict_get(d->result, "loadid"), "");
  EXPECT_EQ(d->slots.trace != nullptr, true);
  // A null slot is what the signature row above meets through KD_dev_signature, which then answers
  // FUNCNOTSUPPORTED.
  EXPECT_EQ(d->slots.signature, nullptr);
  EXPECT_EQ(d->slots.update_pole, nullptr);
}

// Fills keys 1 to 52, then clears in two stages: the end of an operation takes 12 to 52, and a
// full clear takes 1 to 10 as well.
TEST_F(TcpxSlots, TransactionKeysOutliveAnOperation) {
  KD_dev_t* d = make_device();
  for (uint64_t key = 1; key <= 52; ++key) K_store_set_uint(d->state, key, key);
  // Called directly with no operation started, so only its effect on the keys is seen.
  d->slots.op_done(d, 0);
  for (uint64_t key = 1; key <= 52; ++key) {
    SCOPED_TRACE(key);
    EXPECT_EQ(K_store_exists(d->state, key), key <= 11);
  }
  kd::tcpx::clear_state(d, true);
  EXPECT_EQ(K_store_count(d->state), 1u);  // key 11 is no key of the driver
  K_store_remove(d->state, 11);
}

}  // namespace
