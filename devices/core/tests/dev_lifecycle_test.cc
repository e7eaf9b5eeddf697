// Device records: the settings every type's create gives, the open request and its refusals,
// the open sequence against a simulated device, closing and destroying.

#include <gtest/gtest.h>

#include <string>

#include "core/dev/device.h"
#include "dev_testing.h"
#include "kdevices/kd_dev.h"

namespace kd_test {
namespace {

// The fixed facts of each driver family as the device record gets them from KD_create.
struct TypeSettings {
  // The conns mask is compared with KD_supported_conns, which needs no device; the fields below it
  // are compared with the record made by KD_create.
  KD_dev_type_t type;
  KD_conn_type_t conns;
  KD_messaging_type_t messaging;
  uint64_t first_delay, retry_ms, retry_max;
  int keep_retrying;
  uint32_t baud, mode;
  int queue_writes;
  uint32_t serial_flags;  // created with flags 0
};
// Two patterns run through the rows: types with keep_retrying 0 have a retry of 100 ms and a
// maximum of 1, while the others have at least 500 ms and 60. A new type needs its own row here,
// since the test checks only what is listed.
constexpr TypeSettings kTypes[] = {
    {KD_DEV_TYPE_INGENICO_RBA, 0x167, 3, 0, 1000, 210, 1, 115200, 0, 0, 0},
    {KD_DEV_TYPE_INGENICO_UPP, 0x1E6, 3, 0, 1000, 600, 1, 115200, 0, 0, 0},
    {KD_DEV_TYPE_INGENICO_TCPX, 0x42, 3, 0, 1000, 120, 1, 9600, 0x11, 0, 0},
    {KD_DEV_TYPE_IDTECH_SPECTRUM_PRO, 0x3, 0, 0, 1000, 60, 1, 115200, 0, 1, 0},
    {KD_DEV_TYPE_IDTECH_AUGUSTA, 0x1, 0, 0, 1000, 60, 1, 0, 0, 1, 0},
    {KD_DEV_TYPE_BBPOS_CROS, 0x3D, 1, 0, 100, 1, 0, 115200, 0, 1, 0},
    {KD_DEV_TYPE_EQUINOX_EPE, 0x1C0, 2, 15000, 1000, 600, 1, 0, 0, 1, 0},
    {KD_DEV_TYPE_IDTECH_NEO, 0x9, 1, 3000, 500, 60, 1, 115200, 0, 0, 0},
    {KD_DEV_TYPE_EPSON_ESC, 0x66, 1, 0, 100, 1, 0, 19200, 0, 0, 1},
    {KD_DEV_TYPE_STAR_LINE, 0x66, 1, 0, 100, 1, 0, 19200, 0, 0, 1},
    {KD_DEV_TYPE_SEIKO, 0x66, 1, 0, 100, 1, 0, 19200, 0, 0, 1},
    {KD_DEV_TYPE_GENERIC_BARCODE, 0x47, 1, 0, 100, 1, 0, 115200, 0, 0, 1},
    {KD_DEV_TYPE_INATECK, 0x1F, 1, 0, 100, 1, 0, 115200, 0, 0, 1},
    {KD_DEV_TYPE_PAX, 0xC2, 1, 0, 1000, 60, 1, 9600, 0, 1, 0},
    {KD_DEV_TYPE_XPI, 0xC2, 1, 0, 1000, 60, 1, 115200, 0, 1, 0},
};

using LifecycleTest = DeviceTest;

TEST_F(LifecycleTest, EveryTypeGetsItsFamilySettings) {
  for (const TypeSettings& t : kTypes) {
    SCOPED_TRACE(KD_dev_type_to_str(t.type));
    EXPECT_EQ(KD_supported_conns(t.type), t.conns);
    // Every row is created over serial, whether or not the type supports it, because the
    // connection type is checked by the open and not by the create. For bbpos_cros the fixture's
    // fake::create runs here too, but it fills only slots, so the values compared don't come from
    // it.
    KD_dev_t* dev = create(KD_CONN_SERIAL, t.type);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->messaging_type, t.messaging);
    EXPECT_EQ(dev->reboot_first_delay_ms, t.first_delay);
    EXPECT_EQ(dev->reboot_retry_ms, t.retry_ms);
    EXPECT_EQ(dev->reboot_retry_max, t.retry_max);
    EXPECT_EQ(dev->reboot_keep_retrying, t.keep_retrying);
    EXPECT_EQ(dev->serial_baud, t.baud);
    EXPECT_EQ(dev->serial_mode, t.mode);
    EXPECT_EQ(dev->queue_writes, t.queue_writes);
    EXPECT_EQ(dev->serial_flags, t.serial_flags);
    EXPECT_EQ(dev->current_lang, KD_LANG_EN);
  }
}

TEST_F(LifecycleTest, CreateRefusesUnknownTypesAndRefusingDrivers) {
  EXPECT_EQ(KD_create(KD_CONN_IP, 0, "h:1", nullptr, 0), nullptr);
  EXPECT_EQ(KD_create(KD_CONN_IP, 16, "h:1", nullptr, 0), nullptr);
  EXPECT_EQ(KD_supported_conns(16), 0u);
  // The hook fills the destroy slot before it refuses with 0, so the counter can show that freeing
  // a refused record still runs the driver's destroy.
  KD_TEST_set_driver_create(KD_DEV_TYPE_PAX, [](KD_dev_t* dev) {
    dev->slots.destroy = [](KD_dev_t*) { ++g_fake.destroyed; };
    return 0;
  });
  EXPECT_EQ(KD_create(KD_CONN_IP, KD_DEV_TYPE_PAX, "h:1", nullptr, 0), nullptr);
  // TearDown puts back only the hook of kType. A test that replaces the hook of another type has
  // to reset it itself, or later tests in the same process could get it.
  KD_TEST_set_driver_create(KD_DEV_TYPE_PAX, nullptr);
  // The refused record was freed, its driver's data with it.
  EXPECT_EQ(g_fake.destroyed, 1);
}

TEST_F(LifecycleTest, OpenRefusalsAnswerAtOnceWithTheirText) {
  KD_dev_t* dev = create();
  // Creating the device with an unsupported connection works; the refusal comes from KD_open
  // below.
  KD_dev_t* ip_cros = create(KD_CONN_IP);
  // This one recorder is handed to all the refused opens, so its count of 0 at the end shows that
  // a refusal is told by the return value and never by the callback as well.
  Outcome none;
  char err[128];
  EXPECT_EQ(KD_open(dev, nullptr, &none, err, sizeof err), KD_RESULT_INVALIDUSE);
  EXPECT_STREQ(err, "Invalid use");
  EXPECT_EQ(KD_open(nullptr, record, &none, err, sizeof err), KD_RESULT_INVALIDUSE);
  EXPECT_EQ(KD_open(ip_cros, record, &none, err, sizeof err), KD_RESULT_DEVICECONNUNSUPPORTED);
  EXPECT_STREQ(err, "Device does not support connection type");

  Outcome first;
  // SUCCESS means only that the open has started. The loop hasn't run yet, so the next call meets
  // a device that is still opening and gets OPRUNNING.
  ASSERT_EQ(KD_open(dev, record, &first, err, sizeof err), KD_RESULT_SUCCESS);
  EXPECT_EQ(KD_open(dev, record, &none, err, sizeof err), KD_RESULT_OPRUNNING);
  EXPECT_STREQ(err, "Device is opening by another caller");
  idle();
  EXPECT_EQ(first.calls, 1);
  EXPECT_EQ(first.result, KD_RESULT_SUCCESS);
  EXPECT_EQ(KD_open(dev, record, &none, err, sizeof err), KD_RESULT_ALREADYOPEN);
  EXPECT_STREQ(err, "Device is already open");
  // The loop runs once more so that a callback wrongly queued by a refused open would be counted
  // before the check.
  idle();
  EXPECT_EQ(none.calls, 0);
}

TEST_F(LifecycleTest, TwoBleReadersConnect250msAfterTheOpen) {
  struct Case {
    KD_dev_type_t type;
    KD_conn_type_t conn;
    int64_t delay_ms;
  };
  // The delay belongs to the pair of type and connection: bbpos_cros waits over BLE but not over
  // HID, and NEO doesn't wait over BLE.
  const Case cases[] = {{KD_DEV_TYPE_BBPOS_CROS, KD_CONN_BLE, 250},
                        {KD_DEV_TYPE_INATECK, KD_CONN_BLESRV, 250},
                        {KD_DEV_TYPE_IDTECH_NEO, KD_CONN_BLE, 0},
                        {KD_DEV_TYPE_BBPOS_CROS, KD_CONN_HID, 0}};
  // The NEO driver's open waits for a reader's answers: a driver without slots stands in.
  KD_TEST_set_driver_create(KD_DEV_TYPE_IDTECH_NEO, [](KD_dev_t*) { return 1; });
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(KD_dev_type_to_str(c.type)) + " " + KD_conn_to_string(c.conn));
    KD_dev_t* dev = create(c.conn, c.type);
    ASSERT_NE(dev, nullptr);
    Outcome opened;
    // Endpoints pile up over the cases, so each pass compares with the number it started from.
    const size_t before = endpoints_.size();
    ASSERT_EQ(KD_open(dev, record, &opened, nullptr, 0), KD_RESULT_SUCCESS);
    if (c.delay_ms > 0) {
      // For a delay of 250 this moves the virtual clock to 249 ms, where neither a connection nor
      // a callback may exist. The single millisecond added below then reaches 250 exactly.
      advance(c.delay_ms - 1);
      EXPECT_EQ(endpoints_.size(), before);
      EXPECT_EQ(opened.calls, 0);
    }
    advance(1);
    idle();
    EXPECT_EQ(endpoints_.size(), before + 1);
    EXPECT_EQ(opened.calls, 1);
    EXPECT_EQ(opened.result, KD_RESULT_SUCCESS);
  }
  KD_TEST_set_driver_create(KD_DEV_TYPE_IDTECH_NEO, nullptr);
}

TEST_F(LifecycleTest, ConnectionFailureReachesTheOpenCallbackAndTheDeviceStaysUsable) {
  KD_dev_t* dev = create();
  // make_connection now returns null and writes its text to the error buffer. The connection is
  // tried on the loop, so KD_open still answers SUCCESS and the failure arrives through the
  // callback.
  refuse_connections_ = true;
  Outcome failed;
  ASSERT_EQ(KD_open(dev, record, &failed, nullptr, 0), KD_RESULT_SUCCESS);
  idle();
  EXPECT_EQ(failed.calls, 1);
  EXPECT_EQ(failed.result, KD_RESULT_GENERICFAIL);
  // The text is the one make_connection wrote, passed on unchanged.
  EXPECT_EQ(failed.error(), "Failed to connect via USB HID: no device");

  refuse_connections_ = false;
  Outcome opened;
  ASSERT_EQ(KD_open(dev, record, &opened, nullptr, 0), KD_RESULT_SUCCESS);
  idle();
  EXPECT_EQ(opened.result, KD_RESULT_SUCCESS);
  // The second open reports no error, so the text of the failed one doesn't linger on the record.
  EXPECT_EQ(opened.error(), "");
}

// Locations the connection step cannot use, through the real transports.
TEST_F(LifecycleTest, BadIpLocationsFailWithTheParseError) {
  // Without the factory the library uses its own transports. TearDown clears the factory again,
  // which does no harm.
  KD_TEST_set_connection_factory(nullptr, nullptr);
  // Each location breaks a different rule: no port, port 0, a port one above the highest 65535, a
  // second colon, and an empty host.
  const char* locations[] = {"127.0.0.1", "127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:1:2",
                             ":4000"};
  for (const char* location : locations) {
    SCOPED_TRACE(location);
    KD_dev_t* dev = KD_create(KD_CONN_IP, KD_DEV_TYPE_INGENICO_RBA, location, nullptr, 0);
    ASSERT_NE(dev, nullptr);
    // The fixture's create() passes an empty location, so the device is made directly and has to
    // be added here for TearDown to destroy it.
    devices_.push_back(dev);
    Outcome opened;
    ASSERT_EQ(KD_open(dev, record, &opened, nullptr, 0), KD_RESULT_SUCCESS);
    idle();
    EXPECT_EQ(opened.calls, 1);
    EXPECT_EQ(opened.result, KD_RESULT_GENERICFAIL);
    EXPECT_EQ(opened.error(), "Failed to parse: IP or Port missing");
  }
}

TEST_F(LifecycleTest, DriverOpenRunsItsMachineUntilTheDeviceAnswers) {
  // This must be set before create(), because fake::create installs the open slot only if the flag
  // is already true. The open_waits flag is read later, when the slot runs.
  g_fake.has_open = true;
  g_fake.open_waits = true;
  KD_dev_t* dev = create();
  Outcome opened;
  ASSERT_EQ(KD_open(dev, record, &opened, nullptr, 0), KD_RESULT_SUCCESS);
  // The loop goes idle with the machine in await_line, which found no newline and returned WAIT,
  // so the question is out and the callback still pending.
  idle();
  EXPECT_EQ(sent(), "open?\n");
  EXPECT_EQ(opened.calls, 0);
  reply("READY\n");
  EXPECT_EQ(opened.calls, 1);
  EXPECT_EQ(opened.result, KD_RESULT_SUCCESS);
  // await_line cuts the line at the newline, so the caller sees READY without it.
  EXPECT_EQ(opened.kv["reply"], "READY");
}

TEST_F(LifecycleTest, FailedDriverOpenDisconnectsThenReportsItsResult) {
  struct Case {
    bool waits;
    KD_result_t answer;
    const char* reply;
    KD_result_t result;
    const char* error;
  };
  // The first driver refuses inside its open slot, before any machine exists. The second starts a
  // machine and fails only when the device answers ERR. Both must end in the same way:
  // disconnected and reported once.
  const Case cases[] = {{false, KD_RESULT_DEVICE_UNSUPPORTED, nullptr,
                         KD_RESULT_DEVICE_UNSUPPORTED, "driver refused"},
                        {true, KD_RESULT_SUCCESS, "ERR\n", KD_RESULT_DEVICE_ERROR,
                         "device said no"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // The settings are global and last through the loop, so each pass sets all three before it
    // creates its device.
    g_fake.has_open = true;
    g_fake.open_waits = c.waits;
    g_fake.open_answer = c.answer;
    KD_dev_t* dev = create();
    Outcome opened;
    ASSERT_EQ(KD_open(dev, record, &opened, nullptr, 0), KD_RESULT_SUCCESS);
    idle();
    // Only the waiting driver needs an answer; the refusing one has finished by now.
    if (c.reply != nullptr) reply(c.reply);
    EXPECT_EQ(opened.calls, 1);
    EXPECT_EQ(opened.result, c.result);
    EXPECT_EQ(opened.error(), c.error);
    // The fixture keeps the endpoint after the library lets go of it, so its state can still be
    // asked for.
    EXPECT_FALSE(ep().connected());
    // Closed again: an operation is refused at once.
    Outcome op;
    EXPECT_EQ(KD_dev_info(dev, record, &op), KD_RESULT_NOTOPEN);
  }
}

TEST_F(LifecycleTest, CloseOfAClosedDeviceAnswersZeroWithoutCallback) {
  KD_dev_t* dev = create();
  Outcome closed;
  // A return of 0 tells the caller that no callback will come, so it must not wait for one. A
  // missing callback and a null device are accepted too.
  EXPECT_EQ(KD_close(dev, record, &closed), 0);
  EXPECT_EQ(KD_close(dev, nullptr, nullptr), 0);
  EXPECT_EQ(KD_close(nullptr, record, &closed), 0);
  idle();
  EXPECT_EQ(closed.calls, 0);
}

TEST_F(LifecycleTest, CloseDisconnectsAndTheDeviceOpensAgain) {
  KD_dev_t* dev = open_device();
  ASSERT_NE(dev, nullptr);
  Outcome closed;
  ASSERT_EQ(KD_close(dev, record, &closed), 1);
  idle();
  EXPECT_EQ(closed.calls, 1);
  EXPECT_EQ(closed.result, KD_RESULT_SUCCESS);
  EXPECT_FALSE(ep().connected());
  Outcome opened;
  ASSERT_EQ(KD_open(dev, record, &opened, nullptr, 0), KD_RESULT_SUCCESS);
  idle();
  EXPECT_EQ(opened.result, KD_RESULT_SUCCESS);
  // Each connection adds an endpoint, so 2 means that the second open made a new connection and
  // didn't reuse the closed one.
  EXPECT_EQ(endpoints_.size(), 2u);
}

TEST_F(LifecycleTest, DriverCloseMachineTalksToTheDeviceBeforeTheDisconnect) {
  // The close slot reads this when it runs. With the flag off it answers FUNCNOTSUPPORTED, and the
  // close still succeeds, as the other close tests show.
  g_fake.close_machine = true;
  KD_dev_t* dev = open_device();
  ASSERT_NE(dev, nullptr);
  Outcome closed;
  ASSERT_EQ(KD_close(dev, record, &closed), 1);
  idle();
  EXPECT_EQ(sent(), "close?\n");
  // The connection has to outlive the question, or the driver could never receive the device's
  // answer.
  EXPECT_TRUE(ep().connected());
  reply("BYE\n");
  EXPECT_EQ(closed.calls, 1);
  EXPECT_EQ(closed.result, KD_RESULT_SUCCESS);
  EXPECT_FALSE(ep().connected());
}

TEST_F(LifecycleTest, CloseDuringAnOperationCompletesTheWaitingCallerFirst) {
  KD_dev_t* dev = open_device();
  ASSERT_NE(dev, nullptr);
  Outcome op;
  // The fake signature slot sends its question and waits for a line, which leaves an operation
  // pending for the close to interrupt.
  ASSERT_EQ(KD_dev_signature(dev, record, &op), KD_RESULT_SUCCESS);
  idle();
  ASSERT_EQ(sent(), "signature?\n");
  Outcome closed;
  ASSERT_EQ(KD_close(dev, record, &closed), 1);
  idle();
  EXPECT_EQ(op.calls, 1);
  EXPECT_EQ(op.result, KD_RESULT_CANCEL);
  EXPECT_EQ(op.error(), "closing");
  EXPECT_EQ(closed.calls, 1);
  EXPECT_EQ(closed.result, KD_RESULT_SUCCESS);
  // The cleanup attached to the waiting state runs exactly once and is told CANCEL as the reason.
  EXPECT_EQ(g_fake.cleanup_reasons, std::vector<int>{K_STATE_MACHINE_REASON_CANCEL});
  // A late answer of the device reaches nobody.
  ep().send(std::string("late\n"));
  idle();
  EXPECT_EQ(op.calls, 1);
}

TEST_F(LifecycleTest, CloseWhileOpeningEndsTheOpenWithCancel) {
  KD_dev_t* dev = create();
  Outcome opened;
  ASSERT_EQ(KD_open(dev, record, &opened, nullptr, 0), KD_RESULT_SUCCESS);
  Outcome closed;
  // The loop hasn't run since KD_open, so no connection exists yet. The close answers 0 although
  // it ends the open: the open's own callback carries the CANCEL, and the close callback is not
  // called.
  EXPECT_EQ(KD_close(dev, record, &closed), 0);
  idle();
  EXPECT_EQ(opened.calls, 1);
  EXPECT_EQ(opened.result, KD_RESULT_CANCEL);
  EXPECT_EQ(opened.error(), "closing");
  EXPECT_EQ(closed.calls, 0);
  // No endpoint shows that the cancelled open never reached the connection factory.
  EXPECT_TRUE(endpoints_.empty());
  // Nothing is left half open.
  Outcome again;
  ASSERT_EQ(KD_open(dev, record, &again, nullptr, 0), KD_RESULT_SUCCESS);
  idle();
  EXPECT_EQ(again.result, KD_RESULT_SUCCESS);
}

TEST_F(LifecycleTest, DestroyWithoutCallbackFreesOnTheLoopAfterTheOperationEnds) {
  KD_dev_t* dev = open_device();
  ASSERT_NE(dev, nullptr);
  Outcome op;
  ASSERT_EQ(KD_dev_signature(dev, record, &op), KD_RESULT_SUCCESS);
  idle();
  // The fixture must drop the pointer before the destroy, or TearDown would destroy the same
  // record a second time.
  forget(dev);
  // The call only schedules the work. Until the loop runs, the record still exists and the
  // signature caller has heard nothing, which the next two checks hold.
  EXPECT_EQ(KD_destroy(dev, nullptr, nullptr), 1);
  EXPECT_EQ(g_fake.destroyed, 0);
  EXPECT_EQ(op.calls, 0);
  idle();
  EXPECT_EQ(g_fake.destroyed, 1);
  EXPECT_EQ(op.calls, 1);
  EXPECT_EQ(op.result, KD_RESULT_CANCEL);
  EXPECT_FALSE(ep().connected());
}

TEST_F(LifecycleTest, DestroyFromInsideTheDevicesOwnCallback) {
  KD_dev_t* dev = open_device();
  ASSERT_NE(dev, nullptr);
  forget(dev);
  struct Ctx {
    KD_dev_t* dev;
    int calls = 0;
  } ctx{dev};
  // The context is a local of the test, which is fine because the callback runs inside the idle()
  // below, before the function returns.
  ASSERT_EQ(KD_dev_info(dev,
                        [](KD_result_t, K_hash_dict_t* kv, void* arg) {
                          auto* c = static_cast<Ctx*>(arg);
                          ++c->calls;
                          // The destroy answers 1 and is put off, so the library can finish the
                          // running callback on a record that still exists.
                          EXPECT_EQ(KD_destroy(c->dev, nullptr, nullptr), 1);
                          // The dictionary stays valid until the callback returns.
                          EXPECT_STREQ(K_hash_dict_get(kv, "serialnum"), "SN-1");
                        },
                        &ctx),
            KD_RESULT_SUCCESS);
  idle();
  EXPECT_EQ(ctx.calls, 1);
  EXPECT_EQ(g_fake.destroyed, 1);
}

TEST_F(LifecycleTest, DestroyWithCallbackClosesFirst) {
  KD_dev_t* dev = open_device();
  ASSERT_NE(dev, nullptr);
  forget(dev);
  Outcome destroyed;
  // With a callback the destroy of an open device also closes it, and the result arrives once the
  // driver's destroy has been counted and the endpoint disconnected.
  EXPECT_EQ(KD_destroy(dev, record, &destroyed), 1);
  idle();
  EXPECT_EQ(destroyed.calls, 1);
  EXPECT_EQ(destroyed.result, KD_RESULT_SUCCESS);
  EXPECT_EQ(g_fake.destroyed, 1);
  EXPECT_FALSE(ep().connected());

  KD_dev_t* closed = create();
  forget(closed);
  Outcome none;
  // Here 0 means that no callback will come, not that the destroy was refused: the counter still
  // rises from 1 to 2 once the loop runs.
  EXPECT_EQ(KD_destroy(closed, record, &none), 0);
  idle();
  EXPECT_EQ(none.calls, 0);
  EXPECT_EQ(g_fake.destroyed, 2);
  EXPECT_EQ(KD_destroy(nullptr, nullptr, nullptr), 0);
}

TEST_F(LifecycleTest, LanguagesAreKeptPerDeviceAndTheOpenResetsTheCurrentOne) {
  // A null device is refused by the setter, while the getter falls back to English.
  EXPECT_EQ(KD_dev_set_default_language(nullptr, KD_LANG_FR), KD_RESULT_INVALIDUSE);
  EXPECT_EQ(KD_dev_get_default_language(nullptr), KD_LANG_EN);
  KD_dev_t* dev = create();
  EXPECT_EQ(KD_dev_set_default_language(dev, KD_LANG_FR), KD_RESULT_SUCCESS);
  EXPECT_EQ(KD_dev_set_current_language(dev, KD_LANG_DE), KD_RESULT_SUCCESS);
  EXPECT_EQ(KD_dev_get_current_language(dev), KD_LANG_DE);
  Outcome opened;
  ASSERT_EQ(KD_open(dev, record, &opened, nullptr, 0), KD_RESULT_SUCCESS);
  idle();
  // The open replaced the current language DE with the default FR, so a language chosen for one
  // session doesn't carry over into the next.
  EXPECT_EQ(KD_dev_get_current_language(dev), KD_LANG_FR);
  EXPECT_STREQ(KD_msg_to_string_dev(dev, KD_MSG_YES), KD_msg_to_string(KD_LANG_FR, KD_MSG_YES));
}

TEST_F(LifecycleTest, SupportedTypesListInDisplayOrder) {
  KD_type_list_t* list = KD_enumerate_types_create(0);
  // The display order differs from the numbering: type 3 comes after 6, and 7 and 8 come last.
  // Callers must therefore read the type at an index and not derive it from the index.
  const KD_dev_type_t order[] = {1, 2, 4, 5, 6, 3, 9, 10, 11, 12, 13, 7, 8};
  ASSERT_EQ(KD_enumerate_types_len(list), 13u);
  for (size_t i = 0; i < 13; ++i) EXPECT_EQ(KD_enumerate_types_type(list, i), order[i]);
  EXPECT_STREQ(KD_enumerate_types_model(list, 0), "Ingenico iSC/iPP/iUN/iSMP (RBA)");
  EXPECT_EQ(KD_enumerate_types_generic_caps(list, 0), 0x1FFFFE7u);
  // An index past the end gives a placeholder name and an empty mask.
  EXPECT_STREQ(KD_enumerate_types_manuf(list, 99), "Unknown");
  EXPECT_EQ(KD_enumerate_types_conns(list, 99), 0u);
  KD_enumerate_types_destroy(list);
  // A nonzero argument lengthens the list from 13 to 15, with the two extra types at indexes 13
  // and 14. Each list belongs to the caller and is destroyed before the variable is reused.
  list = KD_enumerate_types_create(1);
  ASSERT_EQ(KD_enumerate_types_len(list), 15u);
  EXPECT_EQ(KD_enumerate_types_type(list, 13), KD_DEV_TYPE_PAX);
  EXPECT_STREQ(KD_enumerate_types_manuf(list, 14), "Verifone");
  KD_enumerate_types_destroy(list);
  KD_enumerate_types_destroy(nullptr);
}

}  // namespace
}  // namespace kd_test
