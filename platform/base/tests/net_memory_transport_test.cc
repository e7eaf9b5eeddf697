// The in-memory test transport: stream, HID-report and BLE-characteristic pairs on a virtual
// clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "kbase/buf.h"
#include "kbase/event.h"
#include "kbase/io.h"
#include "kbase/reactor.hpp"
#include "net_testing.h"

namespace {

using nettest::Peer;

// Joins two connections in memory and checks what one end sees of the other. A test makes a pair,
// acts on one end, runs the loop until idle so that the effects are delivered, then looks at the
// events and bytes its Peers gathered. With manual_read set, the bytes stay in the connection for
// the test to read itself. HID and BLE tests choose their kind of pair through the options; null
// options give a stream. Both ends are destroyed and the loop run idle before it goes.
class MemoryPair : public testing::Test {
 protected:
  void SetUp() override {
    el_ = K_event_loop_create_virtual(1);
    ASSERT_NE(el_, nullptr);
  }
  void TearDown() override {
    // Null here when a test destroyed this end itself or dropped the pair.
    K_io_destroy(a_.io);
    K_io_destroy(b_.io);
    K_event_loop_run_until_idle(el_);
    // Fails if work is still waiting after both ends are gone.
    EXPECT_FALSE(K_event_loop_run_once(el_));
    K_event_loop_destroy(el_);
  }
  // With add_both false, neither end is on the loop yet, so the test decides which one joins first
  // and what happens in between.
  void make(const K_io_memory_opts_t* opts, bool add_both = true) {
    K_io_t* a = nullptr;
    K_io_t* b = nullptr;
    char err[128] = "";
    ASSERT_EQ(K_io_memory_pair(opts, &a, &b, err, sizeof err), K_IO_OK) << err;
    a_.io = a;
    b_.io = b;
    if (add_both) {
      nettest::add(a, el_, &a_);
      nettest::add(b, el_, &b_);
      K_event_loop_run_until_idle(el_);
    }
  }
  // Lets a test loop over several pairs on one event loop. The new Peers start with no events,
  // bytes or manual_read left from the previous case.
  void drop_pair() {
    K_io_destroy(a_.io);
    K_io_destroy(b_.io);
    K_event_loop_run_until_idle(el_);
    a_ = Peer();
    b_ = Peer();
  }
  // Reads one unit at a time, with `room` bytes each.
  std::vector<std::string> read_units(K_io_t* io, size_t room) {
    std::vector<std::string> units;
    std::string buf(room, '\0');
    for (;;) {
      // The room is stated afresh each time, since the read replaces n with the size of the unit.
      size_t n = room;
      // Would-block and closed both end the collection. An empty unit would not: it reads as OK
      // with length 0 and is kept as an empty string.
      if (K_io_read_bytes(io, buf.data(), &n) != K_IO_OK) break;
      units.emplace_back(buf.data(), n);
    }
    return units;
  }

  K_event_loop_t* el_ = nullptr;
  Peer a_, b_;
};

TEST_F(MemoryPair, StreamCarriesBytesBothWaysAfterOneConnectedEach) {
  make(nullptr);
  ASSERT_EQ(a_.events, std::vector<int>{K_EVENT_CONNECTED});
  ASSERT_EQ(b_.events, std::vector<int>{K_EVENT_CONNECTED});
  ASSERT_EQ(K_io_write(a_.io, "hello ", 6), K_IO_OK);
  ASSERT_EQ(K_io_write(a_.io, "world", 5), K_IO_OK);
  ASSERT_EQ(K_io_write(b_.io, "back", 4), K_IO_OK);
  K_event_loop_run_until_idle(el_);
  // A stream keeps no write boundaries; the two writes are simply joined in order.
  EXPECT_EQ(b_.got, "hello world");
  EXPECT_EQ(a_.got, "back");
  // There is no network beneath, so there is no address family to report.
  EXPECT_EQ(K_io_peer_family(a_.io), K_IO_NET_NONE);
}

TEST_F(MemoryPair, ReadAppendsEverythingWaitingAfterWhatTheBufferHeld) {
  make(nullptr);
  b_.manual_read = true;
  const std::string data = nettest::pattern(40000, 5);  // more than one read of the layers takes
  ASSERT_EQ(K_io_write(a_.io, data.data(), data.size()), K_IO_OK);
  K_event_loop_run_until_idle(el_);
  K_buf_t* buf = K_buf_create(0);
  K_buf_add_str(buf, "kept:");
  // One call takes all 40000 bytes and adds them after the five already there.
  EXPECT_EQ(K_io_read(b_.io, buf), K_IO_OK);
  EXPECT_TRUE(std::string(reinterpret_cast<const char*>(K_buf_data(buf)), K_buf_len(buf)) ==
              "kept:" + data);
  EXPECT_EQ(K_io_read(b_.io, buf), K_IO_WOULDBLOCK);
  // Would-block leaves the buffer as it was, at 5 + 40000 = 40005 bytes.
  EXPECT_EQ(K_buf_len(buf), 5 + data.size());
  K_buf_destroy(buf);
}

// A bounded read takes no more than asked, the rest staying for the next, in order.
TEST_F(MemoryPair, BoundedReadLeavesTheRestForTheNextRead) {
  make(nullptr);
  b_.manual_read = true;
  const std::string data = nettest::pattern(40000, 3);
  ASSERT_EQ(K_io_write(a_.io, data.data(), data.size()), K_IO_OK);
  K_event_loop_run_until_idle(el_);
  K_buf_t* buf = K_buf_create(0);
  std::string got;
  size_t most = 0;
  // 40000 bytes come as five reads of 7000 and one of 5000, and the seventh call would block.
  while (K_io_read_max(b_.io, buf, 7000) == K_IO_OK) {
    most = std::max(most, K_buf_len(buf));
    got.append(reinterpret_cast<const char*>(K_buf_data(buf)), K_buf_len(buf));
    // Emptied each time, so that the length measured above is what one read added.
    K_buf_clear(buf);
  }
  EXPECT_TRUE(got == data);
  // Equality shows that the limit is reached as well as kept.
  EXPECT_EQ(most, 7000u);
  EXPECT_EQ(K_io_read_max(b_.io, buf, 7000), K_IO_WOULDBLOCK);
  K_buf_destroy(buf);
}

TEST_F(MemoryPair, BytesWrittenBeforeThePeerIsOnALoopArriveAfterItsConnected) {
  make(nullptr, false);
  nettest::add(a_.io, el_, &a_);
  K_event_loop_run_until_idle(el_);
  // The far end is not on a loop yet, so the bytes have to wait in the pair. When it joins,
  // connected must come before the read event.
  ASSERT_EQ(K_io_write(a_.io, "early", 5), K_IO_OK);
  nettest::add(b_.io, el_, &b_);
  K_event_loop_run_until_idle(el_);
  EXPECT_EQ(b_.events, (std::vector<int>{K_EVENT_CONNECTED, K_EVENT_READ}));
  EXPECT_EQ(b_.got, "early");
}

TEST_F(MemoryPair, DisconnectEndsBothSidesOnceAndLeavesWaitingBytesReadable) {
  make(nullptr);
  b_.manual_read = true;
  ASSERT_EQ(K_io_write(a_.io, "last words", 10), K_IO_OK);
  ASSERT_EQ(K_io_disconnect(a_.io), K_IO_OK);
  ASSERT_EQ(K_io_disconnect(a_.io), K_IO_OK);  // a second ask changes nothing
  EXPECT_FALSE(a_.ended()) << "the event must not come from inside the call";
  K_event_loop_run_until_idle(el_);
  EXPECT_EQ(a_.count(K_EVENT_DISCONNECTED), 1);
  // The flag tells who asked: true on the side that called disconnect, false on the side that
  // merely saw the end.
  EXPECT_TRUE(K_io_disconnect_requested(a_.io));
  EXPECT_EQ(b_.count(K_EVENT_DISCONNECTED), 1);
  EXPECT_FALSE(K_io_disconnect_requested(b_.io));
  b_.read_all();
  EXPECT_EQ(b_.got, "last words");
  char c;
  size_t n = 1;
  // Closed is reported once the waiting bytes are used up, so a reader can tell the end from a
  // pause. Writing is refused on both sides.
  EXPECT_EQ(K_io_read_bytes(b_.io, &c, &n), K_IO_CLOSED);
  EXPECT_EQ(K_io_write(a_.io, "x", 1), K_IO_CLOSED);
  EXPECT_EQ(K_io_write(b_.io, "x", 1), K_IO_CLOSED);
}

TEST_F(MemoryPair, DestroyingOneEndDisconnectsTheOther) {
  make(nullptr);
  K_io_destroy(a_.io);
  a_.io = nullptr;
  K_event_loop_run_until_idle(el_);
  // The destroyed end hears nothing more, not even its own disconnect; the other side gets exactly
  // one.
  EXPECT_EQ(a_.events, std::vector<int>{K_EVENT_CONNECTED});
  EXPECT_EQ(b_.count(K_EVENT_DISCONNECTED), 1);
}

TEST_F(MemoryPair, DestroyInsideTheCallbackStopsEveryLaterEvent) {
  make(nullptr);
  b_.on_event = [](Peer& p, int event) {
    if (event == K_EVENT_READ) {
      K_io_destroy(p.io);
      // Keeps TearDown from destroying the same connection again.
      p.io = nullptr;
    }
  };
  ASSERT_EQ(K_io_write(a_.io, "one", 3), K_IO_OK);
  // This would give b_ a disconnected event after the read, but by then its callback has destroyed
  // the connection.
  ASSERT_EQ(K_io_disconnect(a_.io), K_IO_OK);
  K_event_loop_run_until_idle(el_);
  EXPECT_EQ(b_.events, (std::vector<int>{K_EVENT_CONNECTED, K_EVENT_READ}));
}

TEST_F(MemoryPair, InjectedWriteFailureEndsTheWriterWithAnError) {
  make(nullptr);
  // Counts from here: "ok" is write 1 and passes, "fails" is write 2 and gets the error.
  ASSERT_EQ(K_io_memory_fail_write(a_.io, 2), K_IO_OK);
  // Runs on the loop, so the check inside proves that the error event waits until the write has
  // returned.
  nettest::on_loop(el_, [this] {
    EXPECT_EQ(K_io_write(a_.io, "ok", 2), K_IO_OK);
    EXPECT_EQ(K_io_write(a_.io, "fails", 5), K_IO_ERR);
    EXPECT_EQ(a_.count(K_EVENT_ERROR), 0) << "the event must not come from inside the call";
  });
  K_event_loop_run_until_idle(el_);
  EXPECT_EQ(a_.count(K_EVENT_ERROR), 1);
  EXPECT_NE(a_.end_text.find("injected"), std::string::npos) << a_.end_text;
  EXPECT_EQ(K_io_state(a_.io), K_IO_STATE_ERROR);
  EXPECT_EQ(b_.got, "ok");
  // The far side sees an ordinary disconnect; the error belongs to the writer.
  EXPECT_EQ(b_.count(K_EVENT_DISCONNECTED), 1);
}

// The count of reports is the write size divided by the report size, rounded up: 65 bytes in
// reports of 32 need 3, the last with one byte of data.
struct HidCase {
  size_t report;   // the writer's output report size
  size_t write;    // bytes written at once
  size_t reports;  // reports the reader gets
};
// Includes exact multiples, which must not add an empty report, and a single byte, which still
// fills a whole one.
constexpr HidCase kHidCases[] = {
    {32, 65, 3}, {32, 64, 2}, {32, 32, 1}, {32, 1, 1}, {64, 65, 2}, {8, 17, 3},
};

TEST_F(MemoryPair, HidWriteIsCutIntoZeroPaddedReportsOfTheStatedSize) {
  for (const HidCase& c : kHidCases) {
    SCOPED_TRACE("report " + std::to_string(c.report) + ", write " + std::to_string(c.write));
    K_io_memory_opts_t o{};
    o.flavour = K_IO_MEMORY_HID;
    // Differs from every report size in the table, so mixing up the two directions would show in
    // the checks below.
    o.hid_input_report_size = 16;
    o.hid_output_report_size = c.report;
    make(&o);
    b_.manual_read = true;
    EXPECT_EQ(K_io_hid_max_output_report_size(a_.io), c.report);
    // One side's output is the other side's input; the options state the sizes as a_ sees them.
    EXPECT_EQ(K_io_hid_max_input_report_size(b_.io), c.report);
    EXPECT_EQ(K_io_hid_max_input_report_size(a_.io), 16u);
    EXPECT_EQ(K_io_hid_max_output_report_size(b_.io), 16u);
    std::string data = nettest::pattern(c.write, 7);
    ASSERT_EQ(K_io_write(a_.io, data.data(), data.size()), K_IO_OK);
    K_event_loop_run_until_idle(el_);
    // Room for 256 bytes exceeds the largest report here, so each unit read is a whole report.
    std::vector<std::string> units = read_units(b_.io, 256);
    ASSERT_EQ(units.size(), c.reports);
    std::string joined;
    for (const std::string& u : units) {
      EXPECT_EQ(u.size(), c.report);
      joined += u;
    }
    // For the first row the padding is 3 * 32 - 65 = 31 zero bytes, at the very end.
    std::string expected = data + std::string(c.reports * c.report - c.write, '\0');
    EXPECT_EQ(joined, expected);
    drop_pair();
  }
}

TEST_F(MemoryPair, HidWithoutReportSizesSendsEachWriteAsOneReport) {
  K_io_memory_opts_t o{};
  o.flavour = K_IO_MEMORY_HID;
  make(&o);
  b_.manual_read = true;
  ASSERT_EQ(K_io_write(a_.io, "abc", 3), K_IO_OK);
  ASSERT_EQ(K_io_write(a_.io, "defgh", 5), K_IO_OK);
  K_event_loop_run_until_idle(el_);
  // With no size to cut or fill to, the write boundaries themselves become the report boundaries.
  EXPECT_EQ(read_units(b_.io, 64), (std::vector<std::string>{"abc", "defgh"}));
  EXPECT_EQ(K_io_hid_max_input_report_size(b_.io), 0u);
}

TEST_F(MemoryPair, HidReportLargerThanTheReadersRoomIsCut) {
  K_io_memory_opts_t o{};
  o.flavour = K_IO_MEMORY_HID;
  o.hid_output_report_size = 8;
  make(&o);
  b_.manual_read = true;
  ASSERT_EQ(K_io_write(a_.io, "0123456789", 10), K_IO_OK);
  K_event_loop_run_until_idle(el_);
  // The reports are "01234567" and "89" with six zeros. A reader with room for 4 gets the start of
  // each and the rest is lost, so "4567" is missing. The explicit length keeps the zeros in the
  // expected string.
  EXPECT_EQ(read_units(b_.io, 4), (std::vector<std::string>{"0123", std::string("89\0\0", 4)}));
}

TEST_F(MemoryPair, BleValuesAreAtMostTheMtuAndCarryTheMeta) {
  K_io_memory_opts_t o{};
  o.flavour = K_IO_MEMORY_BLE;
  o.ble_mtu = 20;
  o.ble = K_io_ble_meta_t{"FFA0", "FFA2", "FFA1", 1, 0};
  make(&o);
  b_.manual_read = true;
  std::string data = nettest::pattern(45, 3);
  ASSERT_EQ(K_io_write(a_.io, data.data(), data.size()), K_IO_OK);
  K_event_loop_run_until_idle(el_);
  std::vector<std::string> units = read_units(b_.io, 64);
  // 45 bytes at 20 per value make 20, 20 and 5; unlike a HID report, the last value is not padded.
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(units[0], data.substr(0, 20));
  EXPECT_EQ(units[1], data.substr(20, 20));
  EXPECT_EQ(units[2], data.substr(40));
  // Both ends report the same meta, as stated in the options.
  for (K_io_t* io : {a_.io, b_.io}) {
    K_io_ble_meta_t m{};
    ASSERT_EQ(K_io_ble_meta(io, &m), K_IO_OK);
    EXPECT_STREQ(m.service, "FFA0");
    EXPECT_STREQ(m.characteristic, "FFA2");
    EXPECT_STREQ(m.notify, "FFA1");
    EXPECT_EQ(m.write_type, 1);
    EXPECT_EQ(m.read_type, 0);
  }
}

TEST_F(MemoryPair, BleValueReadInPiecesKeepsItsRest) {
  K_io_memory_opts_t o{};
  o.flavour = K_IO_MEMORY_BLE;
  make(&o);
  b_.manual_read = true;
  ASSERT_EQ(K_io_write(a_.io, "0123456789", 10), K_IO_OK);
  ASSERT_EQ(K_io_write(a_.io, "ab", 2), K_IO_OK);
  K_event_loop_run_until_idle(el_);
  // A value too long for the reader continues in the next read, where a HID report would be cut.
  // Reads still stop at the end of a value, so "89" is not joined with "ab".
  EXPECT_EQ(read_units(b_.io, 4), (std::vector<std::string>{"0123", "4567", "89", "ab"}));
}

TEST_F(MemoryPair, BleValueMetaTravelsWithEachValue) {
  K_io_memory_opts_t o{};
  o.flavour = K_IO_MEMORY_BLE;
  o.ble = K_io_ble_meta_t{"FEEA", "2AA0", "2AA1", 0, 0};
  make(&o);
  a_.manual_read = true;
  b_.manual_read = true;
  // a subscribes (an empty value of write type 4); b answers with a confirmation, then a
  // plain write, which is a notification of the notify characteristic.
  K_io_ble_value_meta_t sub{};
  std::snprintf(sub.service, sizeof sub.service, "FEEA");
  std::snprintf(sub.characteristic, sizeof sub.characteristic, "2AA1");
  sub.write_type = K_IO_BLE_WRITE_SUBSCRIBE;
  // Null data with length 0 is a valid value here: the meta alone carries the message.
  ASSERT_EQ(K_io_ble_write_value(a_.io, nullptr, 0, &sub), K_IO_OK);
  K_event_loop_run_until_idle(el_);
  char buf[64];
  size_t n = sizeof buf;
  K_io_ble_value_meta_t got{};
  ASSERT_EQ(K_io_ble_read_value(b_.io, buf, &n, &got), K_IO_OK);
  // An empty value is OK with length 0, which differs from the would-block that follows when
  // nothing waits.
  EXPECT_EQ(n, 0u);
  EXPECT_STREQ(got.characteristic, "2AA1");
  EXPECT_EQ(got.write_type, K_IO_BLE_WRITE_SUBSCRIBE);
  // The empty value set n to 0; without the reset the next read would be offered no room.
  n = sizeof buf;
  EXPECT_EQ(K_io_ble_read_value(b_.io, buf, &n, &got), K_IO_WOULDBLOCK);

  // Copied from the subscription, so the answer names the same service and characteristic.
  K_io_ble_value_meta_t confirm = sub;
  confirm.read_type = K_IO_BLE_READ_WRITTEN;
  ASSERT_EQ(K_io_ble_write_value(b_.io, nullptr, 0, &confirm), K_IO_OK);
  // A plain write has no meta of its own. The transport fills it in from the pair's options, which
  // the last checks read back as service FEEA, characteristic 2AA1 and the notify type.
  ASSERT_EQ(K_io_write(b_.io, "12", 2), K_IO_OK);
  K_event_loop_run_until_idle(el_);
  n = sizeof buf;
  ASSERT_EQ(K_io_ble_read_value(a_.io, buf, &n, &got), K_IO_OK);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(got.read_type, K_IO_BLE_READ_WRITTEN);
  n = sizeof buf;
  ASSERT_EQ(K_io_ble_read_value(a_.io, buf, &n, &got), K_IO_OK);
  EXPECT_EQ(std::string(buf, n), "12");
  EXPECT_STREQ(got.service, "FEEA");
  EXPECT_STREQ(got.characteristic, "2AA1");
  EXPECT_EQ(got.read_type, K_IO_BLE_READ_NOTIFY);
}

TEST_F(MemoryPair, BleValueCallsRefuseOtherConnections) {
  make(nullptr);
  K_io_ble_value_meta_t m{};
  char buf[4];
  size_t n = sizeof buf;
  // A stream pair has no BLE values, so both calls are refused as invalid rather than as
  // would-block.
  EXPECT_EQ(K_io_ble_read_value(a_.io, buf, &n, &m), K_IO_INVALID);
  EXPECT_EQ(K_io_ble_write_value(a_.io, nullptr, 0, &m), K_IO_INVALID);
}

// A connection's timer fires on the lane of the connection's events, whichever lane that is:
// the connections of a four-lane pool are spread over the lanes, and their timers are made in
// the reverse order, so that timers taking lanes in turn could not match them by chance.
TEST(MemoryPairTimer, ConnectionTimerFiresOnTheConnectionsLane) {
  K_event_loop_t* el = K_event_loop_create_virtual(4);
  ASSERT_NE(el, nullptr);
  struct Conn {
    nettest::Peer peer;
    nettest::Peer other;  // the far end
    // -1 until a callback has run; the check at the end rejects it, so two unset lanes cannot pass
    // as equal.
    int event_lane = -1;
    int timer_lane = -1;
    int fired = 0;
    K_event_timer_t* timer = nullptr;
  };
  // Sized once and not grown afterwards, because the loop and the callbacks hold pointers to its
  // elements.
  std::vector<Conn> conns(8);
  for (Conn& c : conns) {
    K_io_t* a = nullptr;
    K_io_t* b = nullptr;
    char err[128] = "";
    ASSERT_EQ(K_io_memory_pair(nullptr, &a, &b, err, sizeof err), K_IO_OK) << err;
    EXPECT_EQ(K_io_timer_add(a, nullptr, nullptr), nullptr);  // not on a loop yet
    // Set before the connection joins the loop, so that its connected event is caught and gives
    // the lane.
    c.peer.on_event = [&c, el](nettest::Peer&, int) { c.event_lane = k::ev::current_lane(el); };
    nettest::add(a, el, &c.peer);
    nettest::add(b, el, &c.other);
  }
  for (auto c = conns.rbegin(); c != conns.rend(); ++c) {
    c->timer = K_io_timer_add(
        c->peer.io,
        [](K_event_loop_t* loop, int, K_io_t*, void* arg) {
          auto* conn = static_cast<Conn*>(arg);
          conn->timer_lane = k::ev::current_lane(loop);
          ++conn->fired;
        },
        &*c);
    ASSERT_NE(c->timer, nullptr);
    // One firing, so that fired must be exactly 1 after the clock has moved.
    K_event_timer_set_firecount(c->timer, 1);
    K_event_timer_start(c->timer, 10);
  }
  // Virtual time moves by the timers' full delay of 10, which makes them due without real waiting.
  K_event_loop_advance_ms(el, 10);
  K_event_loop_run_until_idle(el);
  std::set<int> lanes;
  for (Conn& c : conns) {
    ASSERT_GE(c.event_lane, 0);
    EXPECT_EQ(c.fired, 1);
    EXPECT_EQ(c.timer_lane, c.event_lane);
    lanes.insert(c.event_lane);
    // The timer goes before the connection it was made for.
    K_event_timer_remove(c.timer);
    K_io_destroy(c.peer.io);
    K_io_destroy(c.other.io);
  }
  EXPECT_GE(lanes.size(), 2u);  // the connections are spread: a wrong lane would show
  K_event_loop_run_until_idle(el);
  K_event_loop_destroy(el);
}

TEST(MemoryPairArgs, BadArgumentsAndOtherFlavoursAreRefused) {
  K_io_t* a = nullptr;
  K_io_t* b = nullptr;
  char err[128] = "";
  K_io_memory_opts_t o{};
  // Not one of the known flavours. The refusal must leave the output pointer null and put a reason
  // in err.
  o.flavour = 9;
  EXPECT_EQ(K_io_memory_pair(&o, &a, &b, err, sizeof err), K_IO_INVALID);
  EXPECT_EQ(a, nullptr);
  EXPECT_STRNE(err, "");
  // Both output pointers are required, even for a plain stream pair.
  EXPECT_EQ(K_io_memory_pair(nullptr, &a, nullptr, err, sizeof err), K_IO_INVALID);
  ASSERT_EQ(K_io_memory_pair(nullptr, &a, &b, err, sizeof err), K_IO_OK);
  K_io_ble_meta_t m;
  // Asking a stream pair for features of other kinds is harmless: the meta and reconnect calls are
  // invalid, and the report size is 0.
  EXPECT_EQ(K_io_ble_meta(a, &m), K_IO_INVALID);
  EXPECT_EQ(K_io_hid_max_input_report_size(a), 0u);
  EXPECT_EQ(K_io_reconnect(a), K_IO_INVALID);
  // These ends were never put on a loop and can be destroyed without one.
  K_io_destroy(a);
  K_io_destroy(b);
}

}  // namespace
