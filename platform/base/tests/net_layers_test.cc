// The layer stack: layers that rewrite bytes, hold events back, raise soft events, and the
// order of their life-cycle callbacks. Over in-memory pairs on a virtual clock.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kbase/event.h"
#include "kbase/io.h"
#include "net_testing.h"

namespace {

using nettest::Peer;

// Shifts every byte by one on the way out and back on the way in.
int shift_read(K_io_t* io, int index, void*, void* buf, size_t* len) {
  // A layer reaches what lies beneath it through its own index minus one; the test adds this one
  // at 1, so it reads from the transport at 0.
  int rc = K_io_layer_read(io, index - 1, buf, len);
  if (rc == K_IO_OK) {
    auto* b = static_cast<unsigned char*>(buf);
    // Touches just the bytes the lower read delivered, as *len now holds that count. The
    // arithmetic is on unsigned bytes, so 0 becomes 255 and undoes the shift of 255 to 0.
    for (size_t i = 0; i < *len; ++i) b[i] = static_cast<unsigned char>(b[i] - 1);
  }
  return rc;
}

int shift_write(K_io_t* io, int index, void*, const void* data, size_t* len) {
  // The caller's data is const, so the shifted bytes need a copy of their own.
  std::string out(static_cast<const char*>(data), *len);
  for (char& c : out) c = static_cast<char>(c + 1);
  return K_io_layer_write(io, index - 1, out.data(), len);
}

// Holds the connection back until the peer has sent "GO\n"; what follows stays readable.
struct Gate {
  std::vector<int> seen;  // events that reached the gate
  // What was read from below but not yet handed up: before opening, everything received;
  // afterwards, the bytes that followed the marker.
  std::string buffer;
  bool open = false;
  // Stays -1 unless the connected event reached the gate and a read was tried there.
  int read_code_while_empty = -1;
};

// Returning true consumes the event, so nothing above sees it; false passes it on. While closed,
// the gate consumes connected and read events, collects bytes, and raises its own events once the
// marker is in.
bool gate_event(K_io_t* io, int index, void* h, int event) {
  auto* g = static_cast<Gate*>(h);
  g->seen.push_back(event);
  if (g->open) return false;
  if (event == K_EVENT_CONNECTED) {
    char c;
    size_t n = 1;
    g->read_code_while_empty = K_io_layer_read(io, index - 1, &c, &n);
    return true;
  }
  // Other events, such as a disconnect, go up even while the gate is closed.
  if (event != K_EVENT_READ) return false;
  char buf[64];
  size_t n = sizeof buf;
  while (K_io_layer_read(io, index - 1, buf, &n) == K_IO_OK) {
    g->buffer.append(buf, n);
    // The read overwrote n with its count; without the reset the next read would have only that
    // much room.
    n = sizeof buf;
  }
  // Searches the whole buffer rather than the latest bytes, because the marker may come in pieces,
  // as "G" and then "O\n".
  size_t at = g->buffer.find("GO\n");
  if (at == std::string::npos) return true;
  // Drops the marker and anything before it: "GO\nafter" leaves "after".
  g->buffer.erase(0, at + 3);
  // Set before the soft events, since the layers above may read in answer to them and gate_read
  // refuses while the gate is closed.
  g->open = true;
  K_io_layer_soft_event(io, index, K_EVENT_CONNECTED);
  // These bytes have already left the layer below, so the gate must announce them itself.
  if (!g->buffer.empty()) K_io_layer_soft_event(io, index, K_EVENT_READ);
  return true;
}

int gate_read(K_io_t* io, int index, void* h, void* buf, size_t* len) {
  auto* g = static_cast<Gate*>(h);
  if (!g->open) return K_IO_WOULDBLOCK;
  // Once the leftovers are used up, reads go straight to the layer below. Until then they come
  // first, which keeps the bytes in order.
  if (g->buffer.empty()) return K_io_layer_read(io, index - 1, buf, len);
  // A small reader gets a part: with room for 3, "after" gives "aft" and "er" stays for the next
  // call.
  size_t n = std::min(*len, g->buffer.size());
  g->buffer.copy(static_cast<char*>(buf), n);
  g->buffer.erase(0, n);
  *len = n;
  return K_IO_OK;
}

// Records what reaches it and, on connected, raises a soft "other" event of its own.
struct Recorder {
  std::vector<int> seen;
};

bool recorder_event(K_io_t* io, int index, void* h, int event) {
  static_cast<Recorder*>(h)->seen.push_back(event);
  if (event == K_EVENT_CONNECTED) K_io_layer_soft_event(io, index, K_EVENT_OTHER);
  return false;
}

// Layers go on a_, while b_ is the plain far end. A test adds its layers before start(), so that
// they are in place when the connected event comes up.
class Layers : public testing::Test {
 protected:
  void SetUp() override {
    el_ = K_event_loop_create_virtual(1);
    ASSERT_NE(el_, nullptr);
    char err[128];
    ASSERT_EQ(K_io_memory_pair(nullptr, &a_.io, &b_.io, err, sizeof err), K_IO_OK) << err;
  }
  void TearDown() override {
    // Tests that destroy a_.io themselves set it to null, so it is not destroyed twice here.
    K_io_destroy(a_.io);
    K_io_destroy(b_.io);
    K_event_loop_run_until_idle(el_);
    // Nothing may be left to run once the loop has gone idle.
    EXPECT_FALSE(K_event_loop_run_once(el_));
    K_event_loop_destroy(el_);
  }
  void start() {
    nettest::add(a_.io, el_, &a_);
    nettest::add(b_.io, el_, &b_);
    K_event_loop_run_until_idle(el_);
  }

  K_event_loop_t* el_ = nullptr;
  Peer a_, b_;
};

TEST_F(Layers, ALayerRewritesBytesInBothDirections) {
  K_io_layer_cbs_t cbs{};
  cbs.read = shift_read;
  cbs.write = shift_write;
  ASSERT_EQ(K_io_layer_add(a_.io, "SHIFT", nullptr, &cbs), 1);
  start();
  // "HAL" leaves a_ as "IBM", and b_, having no layer, sees it so. "IBM" from b_ is shifted back
  // to "HAL" on the way in.
  ASSERT_EQ(K_io_write(a_.io, "HAL", 3), K_IO_OK);
  ASSERT_EQ(K_io_write(b_.io, "IBM", 3), K_IO_OK);
  K_event_loop_run_until_idle(el_);
  EXPECT_EQ(b_.got, "IBM");
  EXPECT_EQ(a_.got, "HAL");
}

TEST_F(Layers, ConsumedConnectedComesOnlyWhenTheLayerRaisesItAndSoftEventsGoUpOnly) {
  Gate gate;
  Recorder rec;
  K_io_layer_cbs_t g{};
  g.processevent = gate_event;
  g.read = gate_read;
  K_io_layer_cbs_t r{};
  r.processevent = recorder_event;
  ASSERT_EQ(K_io_layer_add(a_.io, "GATE", &gate, &g), 1);
  // Index 2 puts the recorder above the gate, so it sees what the gate lets through or raises.
  ASSERT_EQ(K_io_layer_add(a_.io, "RECORDER", &rec, &r), 2);
  start();
  EXPECT_TRUE(a_.events.empty()) << "connected must wait for the gate";
  EXPECT_TRUE(rec.seen.empty());
  EXPECT_EQ(gate.read_code_while_empty, K_IO_WOULDBLOCK);

  // Half a marker: the gate reads it, finds no "GO\n" and consumes the read event.
  ASSERT_EQ(K_io_write(b_.io, "G", 1), K_IO_OK);
  K_event_loop_run_until_idle(el_);
  EXPECT_TRUE(a_.events.empty());
  ASSERT_EQ(K_io_write(b_.io, "O\nafter", 7), K_IO_OK);
  K_event_loop_run_until_idle(el_);

  // Soft events queue in the order raised. The gate raises connected and read within one event;
  // the recorder raises "other" only when connected reaches it, so that one comes last.
  EXPECT_EQ(a_.events, (std::vector<int>{K_EVENT_CONNECTED, K_EVENT_READ, K_EVENT_OTHER}));
  EXPECT_EQ(a_.got, "after");
  EXPECT_EQ(rec.seen, (std::vector<int>{K_EVENT_CONNECTED, K_EVENT_READ}));
  // The recorder's own soft event went up only: the gate below never saw it.
  EXPECT_EQ(gate.seen, (std::vector<int>{K_EVENT_CONNECTED, K_EVENT_READ, K_EVENT_READ}));
}

TEST_F(Layers, SoftEventRaisedOutsideAnEventArrivesAfterTheCall) {
  Recorder rec;
  K_io_layer_cbs_t r{};
  r.processevent = recorder_event;
  ASSERT_EQ(K_io_layer_add(a_.io, "RECORDER", &rec, &r), 1);
  start();
  // Forgets the connected event and the recorder's "other" event from start().
  a_.events.clear();
  nettest::on_loop(el_, [this] {
    // Raised from the transport's index 0, the event climbs through the recorder to the owner, but
    // not before this call has returned.
    EXPECT_EQ(K_io_layer_soft_event(a_.io, 0, K_EVENT_READ), K_IO_OK);
    EXPECT_TRUE(a_.events.empty());
  });
  K_event_loop_run_until_idle(el_);
  EXPECT_EQ(a_.events, std::vector<int>{K_EVENT_READ});
  // Index 7 is no layer of this stack and 42 is no event, so both are refused.
  EXPECT_EQ(K_io_layer_soft_event(a_.io, 7, K_EVENT_READ), K_IO_INVALID);
  EXPECT_EQ(K_io_layer_soft_event(a_.io, 0, 42), K_IO_INVALID);
}

// Takes the end of the connection unless it was asked for, as a layer that reconnects does.
bool keep_unasked_end(K_io_t* io, int, void*, int event) {
  return event == K_EVENT_DISCONNECTED && !K_io_disconnect_requested(io);
}

TEST_F(Layers, DisconnectAfterALayerTookThePeersEndStillEndsInItsEvent) {
  K_io_layer_cbs_t cbs{};
  cbs.processevent = keep_unasked_end;
  ASSERT_EQ(K_io_layer_add(a_.io, "KEEP", nullptr, &cbs), 1);
  start();
  a_.events.clear();
  K_io_disconnect(b_.io);
  K_event_loop_run_until_idle(el_);
  // The layer consumed the disconnect, because a_ had not asked for it.
  EXPECT_TRUE(a_.events.empty());
  // Now the end is requested, so the layer lets the event pass, although the far side has long
  // gone.
  nettest::on_loop(el_, [this] { K_io_disconnect(a_.io); });
  K_event_loop_run_until_idle(el_);
  EXPECT_EQ(a_.events, std::vector<int>{K_EVENT_DISCONNECTED});
}

struct Life {
  // Shared by the layers of a test, so the order of callbacks across layers can be compared.
  std::vector<std::string>* log;
  std::string name;
  bool accept = true;
  int state = -1;  // -1: no state callback
  const char* error = nullptr;
};

bool life_init(K_io_t*, int, void* h) {
  auto* l = static_cast<Life*>(h);
  l->log->push_back("init " + l->name);
  return l->accept;
}
void life_unregister(K_io_t*, int, void* h) {
  auto* l = static_cast<Life*>(h);
  l->log->push_back("unregister " + l->name);
}
void life_destroy(K_io_t*, int, void* h) {
  auto* l = static_cast<Life*>(h);
  l->log->push_back("destroy " + l->name);
}
int life_state(K_io_t*, int, void* h) { return static_cast<Life*>(h)->state; }
const char* life_error(K_io_t*, int, void* h) { return static_cast<Life*>(h)->error; }

K_io_layer_cbs_t life_cbs(bool with_state) {
  K_io_layer_cbs_t c{};
  c.init = life_init;
  c.unregister = life_unregister;
  c.destroy = life_destroy;
  // Left null otherwise, which makes K_io_layer_state answer with the state of the layer below.
  if (with_state) c.state = life_state;
  c.errormsg = life_error;
  return c;
}

TEST_F(Layers, RefusedInitLeavesNoLayerAndDestroyFreesTheRestTopDownOnce) {
  std::vector<std::string> log;
  Life lower{&log, "lower"}, refused{&log, "refused", false}, upper{&log, "upper"};
  K_io_layer_cbs_t c = life_cbs(false);
  ASSERT_EQ(K_io_layer_add(a_.io, "LOWER", &lower, &c), 1);
  // The refused layer takes no index: the next one added gets 2, and the count of 3 is the
  // transport plus two layers.
  EXPECT_EQ(K_io_layer_add(a_.io, "REFUSED", &refused, &c), -1);
  ASSERT_EQ(K_io_layer_add(a_.io, "UPPER", &upper, &c), 2);
  EXPECT_EQ(K_io_num_layers(a_.io), 3);
  start();
  K_io_destroy(a_.io);
  a_.io = nullptr;
  K_event_loop_run_until_idle(el_);
  // Both layers are unregistered before either is destroyed, each time from the top. The refused
  // layer logs its init and nothing more, so a failing init must clean up after itself.
  EXPECT_EQ(
      log, (std::vector<std::string>{"init lower", "init refused", "init upper", "unregister upper",
                                     "unregister lower", "destroy upper", "destroy lower"}));
}

TEST_F(Layers, StateErrorTextAndLookupReportTheRightLayer) {
  std::vector<std::string> log;
  Life plain{&log, "plain"}, broken{&log, "broken"};
  broken.state = K_IO_STATE_ERROR;
  broken.error = "broken layer";
  K_io_layer_cbs_t without_state = life_cbs(false);
  K_io_layer_cbs_t with_state = life_cbs(true);
  ASSERT_EQ(K_io_layer_add(a_.io, "BROKEN", &broken, &with_state), 1);
  ASSERT_EQ(K_io_layer_add(a_.io, "PLAIN", &plain, &without_state), 2);
  start();
  EXPECT_EQ(K_io_layer_state(a_.io, 0), K_IO_STATE_CONNECTED);
  EXPECT_EQ(K_io_layer_state(a_.io, 1), K_IO_STATE_ERROR);
  EXPECT_EQ(K_io_layer_state(a_.io, 2), K_IO_STATE_ERROR) << "no state callback: the one below";
  EXPECT_EQ(K_io_layer_state(a_.io, 3), -1);
  // The top layer has no error text, so the connection reports that of the layer beneath. Asked
  // for layer 2 alone, the call below returns length 0.
  EXPECT_EQ(nettest::errormsg(a_.io), "broken layer");
  char buf[32];
  EXPECT_EQ(K_io_layer_errormsg(a_.io, 2, buf, sizeof buf), 0u);
  EXPECT_EQ(K_io_layer_find(a_.io, "PLAIN"), 2);
  // The transport is found by name like a layer, at index 0, but has no handle.
  EXPECT_EQ(K_io_layer_find(a_.io, "MEMORY"), 0);
  EXPECT_EQ(K_io_layer_find(a_.io, "NONE"), -1);
  EXPECT_STREQ(K_io_layer_name(a_.io, 1), "BROKEN");
  EXPECT_EQ(K_io_layer_name(a_.io, 5), nullptr);
  EXPECT_EQ(K_io_layer_handle(a_.io, 2), &plain);
  EXPECT_EQ(K_io_layer_handle(a_.io, 0), nullptr);
  K_io_destroy(a_.io);  // before the handles on this stack go
  a_.io = nullptr;
  K_event_loop_run_until_idle(el_);
}

TEST_F(Layers, CallsOnLayersThatDoNotExistAreRefused) {
  K_io_layer_cbs_t c{};
  EXPECT_EQ(K_io_layer_add(a_.io, "", nullptr, &c), -1);
  EXPECT_EQ(K_io_layer_add(a_.io, "X", nullptr, nullptr), -1);
  char buf[4];
  size_t n = sizeof buf;
  EXPECT_EQ(K_io_layer_read(a_.io, 3, buf, &n), K_IO_INVALID);
  EXPECT_EQ(K_io_layer_write(a_.io, -1, buf, &n), K_IO_INVALID);
  char err[128];
  // Port 0 lets the system choose a free one. Listeners carry no layers, so the add must fail even
  // with valid callbacks.
  K_io_t* listener = K_io_tcp_listen("127.0.0.1", 0, K_IO_NET_IPV4, err, sizeof err);
  ASSERT_NE(listener, nullptr) << err;
  EXPECT_EQ(K_io_layer_add(listener, "X", nullptr, &c), -1);
  K_io_destroy(listener);
}

}  // namespace
