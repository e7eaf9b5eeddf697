// The message layer calls dispatch by the device's kind: passthrough over an open device, the
// driver's own table, and none.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/endpoint.h"
#include "core/dev/device.h"
#include "core/dev/test_driver.h"
#include "kbase/parser.h"
#include "kdevices/kd_dev.h"
#include "kdevices/kd_messaging.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string text_of(K_parser_t* p) {
  std::string s(reinterpret_cast<const char*>(K_parser_current(p)), K_parser_remaining(p));
  K_parser_destroy(p);
  return s;
}

// ---- A driver's table: every entry records its call ----

struct TableCalls {
  std::vector<std::string> calls;
  void* destroyed_with = nullptr;
};
TableCalls g_calls;
int g_user_data;

void t_destroy(KD_dev_t*, void* user) {
  g_calls.calls.push_back("destroy");
  g_calls.destroyed_with = user;
}
void t_add(KD_dev_t*, const uint8_t* data, size_t len) {
  g_calls.calls.push_back("add " + std::string(reinterpret_cast<const char*>(data), len));
}
void t_record(KD_dev_t*) { g_calls.calls.push_back("record"); }
K_parser_t* t_get(KD_dev_t*) {
  g_calls.calls.push_back("get");
  return K_parser_create_copy("MSG", 3);
}
bool t_has_read(KD_dev_t*) { return true; }
bool t_has_write(KD_dev_t*) { return true; }
void t_can_write(KD_dev_t*, bool flag) {
  g_calls.calls.push_back(flag ? "can_write 1" : "can_write 0");
}
void t_clear(KD_dev_t*) { g_calls.calls.push_back("clear"); }

KD_messaging_table_t g_full_table = {&g_user_data, t_destroy, t_add,       t_record, t_get,
                                     t_has_read,   nullptr,   t_has_write, t_can_write, t_clear};
KD_messaging_table_t g_empty_table = {};

int create_with_full_table(KD_dev_t* dev) {
  dev->messaging = &g_full_table;
  return 1;
}
int create_with_empty_table(KD_dev_t* dev) {
  dev->messaging = &g_empty_table;
  return 1;
}

class TableLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_calls = TableCalls{};
    el_ = K_event_loop_create_virtual(1);
    KD_init(el_, "msg test");
  }
  void TearDown() override {
    KD_TEST_set_driver_create(KD_DEV_TYPE_EQUINOX_EPE, nullptr);
    K_event_loop_run_until_idle(el_);
    KD_deinit();
    K_event_loop_destroy(el_);
  }
  KD_dev_t* make(KD_TEST_driver_create_t create) {
    KD_TEST_set_driver_create(KD_DEV_TYPE_EQUINOX_EPE, create);
    return KD_create(KD_CONN_IP, KD_DEV_TYPE_EQUINOX_EPE, "127.0.0.1:9", nullptr, 0);
  }
  K_event_loop_t* el_ = nullptr;
};

TEST_F(TableLayerTest, CallsGoToTheDriversEntries) {
  KD_dev_t* dev = make(create_with_full_table);
  ASSERT_NE(dev, nullptr);
  KD_messaging_add_message(dev, "PING", 4);
  KD_messaging_record_message(dev);
  EXPECT_EQ(text_of(KD_messaging_get_message(dev)), "MSG");
  EXPECT_TRUE(KD_messaging_has_read_messages(dev));
  EXPECT_FALSE(KD_messaging_has_read_messages_pending(dev));  // entry missing
  EXPECT_TRUE(KD_messaging_has_write_messages(dev));
  KD_messaging_set_can_write(dev, true);
  K_buf_add(dev->read_parser, "left", 4);
  KD_messaging_clear_pending_messages(dev);
  EXPECT_EQ(K_buf_len(dev->read_parser), 0u);  // unread bytes go for every kind
  // The framed and passthrough calls leave a table device alone.
  KD_messaging_fan_add_message(dev, "X", 1);
  KD_messaging_passthrough_add_message(dev, "Y", 1);
  KD_destroy(dev, nullptr, nullptr);
  K_event_loop_run_until_idle(el_);
  const std::vector<std::string> want = {"add PING", "record",  "get",    "can_write 1",
                                         "clear",    "destroy"};
  EXPECT_EQ(g_calls.calls, want);
  EXPECT_EQ(g_calls.destroyed_with, &g_user_data);
}

TEST_F(TableLayerTest, MissingEntriesDoNothing) {
  KD_dev_t* dev = make(create_with_empty_table);
  ASSERT_NE(dev, nullptr);
  KD_messaging_add_message(dev, "PING", 4);
  KD_messaging_record_message(dev);
  EXPECT_EQ(KD_messaging_get_message(dev), nullptr);
  EXPECT_FALSE(KD_messaging_has_read_messages(dev));
  EXPECT_FALSE(KD_messaging_has_write_messages(dev));
  KD_messaging_set_can_write(dev, false);
  KD_messaging_clear_pending_messages(dev);
  KD_destroy(dev, nullptr, nullptr);
  K_event_loop_run_until_idle(el_);
  EXPECT_TRUE(g_calls.calls.empty());
}

TEST(MessagingNull, EveryCallTakesANullDevice) {
  KD_messaging_create(nullptr);
  KD_messaging_add_message(nullptr, "x", 1);
  KD_messaging_record_message(nullptr);
  EXPECT_EQ(KD_messaging_get_message(nullptr), nullptr);
  EXPECT_FALSE(KD_messaging_has_read_messages(nullptr));
  EXPECT_FALSE(KD_messaging_has_read_messages_pending(nullptr));
  EXPECT_FALSE(KD_messaging_has_write_messages(nullptr));
  KD_messaging_set_can_write(nullptr, true);
  KD_messaging_clear_pending_messages(nullptr);
  bool acked = true;
  EXPECT_EQ(KD_messaging_fan_get_message(nullptr, &acked), nullptr);
  EXPECT_FALSE(acked);
  EXPECT_FALSE(KD_messaging_fan_get_ack(nullptr));
  KD_messaging_destroy(nullptr);
}

// ---- Passthrough and none over open devices ----

int create_plain_driver(KD_dev_t*) { return 1; }

K_io_t* hand_in_dispatch_connection(KD_dev_t*, void* arg, char*, size_t) {
  return static_cast<devsim::MemoryEndpoint*>(arg)->take_device_side();
}

void ignore(KD_result_t, K_hash_dict_t*, void*) {}

class OpenDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    el_ = K_event_loop_create_virtual(1);
    KD_init(el_, "msg test");
    ASSERT_TRUE(devsim::MemoryEndpoint::create(el_, nullptr, &ep_).ok());
    KD_TEST_set_connection_factory(hand_in_dispatch_connection, ep_.get());
  }
  void TearDown() override {
    if (dev_ != nullptr) KD_destroy(dev_, nullptr, nullptr);
    K_event_loop_run_until_idle(el_);
    KD_TEST_set_connection_factory(nullptr, nullptr);
    KD_TEST_set_driver_create(type_, nullptr);
    ep_.reset();
    K_event_loop_run_until_idle(el_);
    KD_deinit();
    K_event_loop_destroy(el_);
  }
  void open(KD_dev_type_t type, KD_conn_type_t conn, const char* location) {
    type_ = type;
    KD_TEST_set_driver_create(type, create_plain_driver);
    dev_ = KD_create(conn, type, location, nullptr, 0);
    ASSERT_NE(dev_, nullptr);
    char err[128] = "";
    ASSERT_EQ(KD_open(dev_, ignore, nullptr, err, sizeof err), KD_RESULT_SUCCESS) << err;
    K_event_loop_run_until_idle(el_);
  }
  K_event_loop_t* el_ = nullptr;
  std::unique_ptr<devsim::MemoryEndpoint> ep_;
  KD_dev_t* dev_ = nullptr;
  KD_dev_type_t type_ = 0;
};

TEST_F(OpenDeviceTest, PassthroughMessagesAreTheBytesAsTheyCome) {
  open(KD_DEV_TYPE_PAX, KD_CONN_IP, "127.0.0.1:9");
  KD_messaging_add_message(dev_, "\x02REQ\x03", 5);
  K_event_loop_run_until_idle(el_);
  EXPECT_EQ(ep_->received_bytes(), (Bytes{0x02, 'R', 'E', 'Q', 0x03}));
  EXPECT_FALSE(KD_messaging_has_write_messages(dev_));

  ep_->send(std::string("AB"));
  K_event_loop_run_until_idle(el_);
  ep_->send(std::string("CD"));
  K_event_loop_run_until_idle(el_);
  EXPECT_TRUE(KD_messaging_has_read_messages(dev_));
  EXPECT_FALSE(KD_messaging_has_read_messages_pending(dev_));
  EXPECT_EQ(text_of(KD_messaging_get_message(dev_)), "ABCD");  // all so far, as one message
  EXPECT_FALSE(KD_messaging_has_read_messages(dev_));
  EXPECT_EQ(KD_messaging_get_message(dev_), nullptr);

  ep_->send(std::string("EF"));
  K_event_loop_run_until_idle(el_);
  KD_messaging_clear_pending_messages(dev_);
  EXPECT_FALSE(KD_messaging_has_read_messages(dev_));
}

TEST_F(OpenDeviceTest, NoLayerLeavesTheBytesToTheDriver) {
  open(KD_DEV_TYPE_IDTECH_SPECTRUM_PRO, KD_CONN_SERIAL, "/dev/null");
  ep_->send(std::string("RAW"));
  K_event_loop_run_until_idle(el_);
  KD_messaging_record_message(dev_);
  EXPECT_EQ(KD_messaging_get_message(dev_), nullptr);
  EXPECT_FALSE(KD_messaging_has_read_messages(dev_));
  KD_messaging_add_message(dev_, "X", 1);
  K_event_loop_run_until_idle(el_);
  EXPECT_TRUE(ep_->received().empty());
  EXPECT_EQ(K_buf_len(dev_->read_parser), 3u);
  KD_messaging_clear_pending_messages(dev_);
  EXPECT_EQ(K_buf_len(dev_->read_parser), 0u);
}

}  // namespace
