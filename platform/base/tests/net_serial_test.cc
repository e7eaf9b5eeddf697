// Serial ports over a pseudo-terminal: the termios settings taken, bytes both ways, hang-up.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../net/serial_settings.h"
#include "kbase/event.h"
#include "kbase/io.h"
#include "net_testing.h"

namespace {

using nettest::Peer;

// A pseudo-terminal stands in for the cable. The tests act as the far device through master_, and
// the port under test opens the slave side by its path. Holding slave_ open as well keeps the
// terminal and its settings in place while ports are closed and reopened.
class Serial : public testing::Test {
 protected:
  void SetUp() override {
    char name[128];
    ASSERT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0);
    name_ = name;
    // read_master() polls from inside the loop, so a read with nothing waiting has to return at
    // once instead of blocking the port's own work.
    fcntl(master_, F_SETFL, O_NONBLOCK);
    el_ = K_event_loop_create(1);
    ASSERT_NE(el_, nullptr);
  }
  void TearDown() override {
    K_io_destroy(port_.io);
    K_event_loop_run_until_idle(el_);
    K_event_loop_destroy(el_);
    // A test that hangs up closes the master itself and leaves -1 here, which avoids closing the
    // same descriptor number twice.
    if (master_ >= 0) close(master_);
    close(slave_);
  }
  // Returns null after recording the failure. Whoever calls it owns the port and either destroys
  // it or hands it to port_.
  K_io_t* open(unsigned baud, int flow, unsigned mode, unsigned flags) {
    char err[256] = "";
    K_io_t* io = K_io_serial_open(name_.c_str(), baud, flow, mode, flags, err, sizeof err);
    EXPECT_NE(io, nullptr) << err;
    return io;
  }
  // Settings belong to the terminal and not to one descriptor, so reading them through slave_
  // shows what the port has set.
  termios settings() {
    termios t{};
    EXPECT_EQ(tcgetattr(slave_, &t), 0);
    return t;
  }
  // Collects at least the wanted number of bytes while the loop runs, since the port may need
  // further turns to write them out. A read that yields nothing just means another try.
  std::string read_master(size_t want) {
    std::string got;
    nettest::spin_until(el_, [&] {
      char buf[256];
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<size_t>(n));
      return got.size() >= want;
    });
    return got;
  }

  int master_ = -1, slave_ = -1;
  std::string name_;
  K_event_loop_t* el_ = nullptr;
  Peer port_;
};

// The first four fields go into the call and the rest are what must come out. Odd parity sets both
// parity and odd, and hupcl is expected unless the lines are to be kept.
struct SettingsCase {
  unsigned baud;
  int flow;
  unsigned mode;
  unsigned flags;
  speed_t speed;
  tcflag_t size;
  bool parity, odd, two_stop, rtscts, xonxoff, hupcl;
};
constexpr SettingsCase kSettings[] = {
    {115200, K_IO_SERIAL_FLOW_NONE, K_IO_SERIAL_MODE_8N1, 0, B115200, CS8, false, false, false,
     false, false, true},
    {9600, K_IO_SERIAL_FLOW_NONE, K_IO_SERIAL_MODE_7E1, 0, B9600, CS7, true, false, false, false,
     false, true},
    {19200, K_IO_SERIAL_FLOW_HARDWARE, K_IO_SERIAL_MODE_7O1, K_IO_SERIAL_FLAG_KEEP_LINES, B19200,
     CS7, true, true, false, true, false, false},
    {57600, K_IO_SERIAL_FLOW_SOFTWARE, K_IO_SERIAL_MODE_8N2, 0, B57600, CS8, false, false, true,
     false, true, true},
    {1200, K_IO_SERIAL_FLOW_NONE, 0x3, 0, B1200, CS5, false, false, false, false, false, true},
};

// Works on the conversion alone, without a device, so data bits and parity can be checked here
// although a pseudo-terminal would not hold them.
TEST(SerialSettings, EachValueMakesTheTermiosItNames) {
  for (const SettingsCase& c : kSettings) {
    SCOPED_TRACE(c.baud);
    termios t{};
    // Line mode and echo are switched on beforehand, so the last check proves that the conversion
    // clears them and does not just leave a zeroed field alone.
    t.c_lflag = ICANON | ECHO;
    ASSERT_TRUE(k::net::serial::make_termios(c.baud, c.flow, c.mode, c.flags, &t).ok());
    EXPECT_EQ(cfgetospeed(&t), c.speed);
    EXPECT_EQ(cfgetispeed(&t), c.speed);
    EXPECT_EQ(t.c_cflag & CSIZE, c.size);
    EXPECT_EQ((t.c_cflag & PARENB) != 0, c.parity);
    EXPECT_EQ((t.c_cflag & PARODD) != 0, c.odd);
    EXPECT_EQ((t.c_iflag & INPCK) != 0, c.parity);
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.two_stop);
    EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, c.rtscts);
    EXPECT_EQ((t.c_iflag & IXON) != 0, c.xonxoff);
    EXPECT_EQ((t.c_iflag & IXOFF) != 0, c.xonxoff);
    EXPECT_EQ((t.c_cflag & HUPCL) != 0, c.hupcl);
    // CLOCAL is expected in each row, whatever the flow control: the port ignores the modem's
    // carrier line.
    EXPECT_NE(t.c_cflag & CLOCAL, 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u) << "raw mode";
  }
}

TEST_F(Serial, APortKeepsTheSettingsAPseudoTerminalCanHold) {
  // A pseudo-terminal forces 8 data bits without parity; everything else stays as asked.
  for (const SettingsCase& c : kSettings) {
    SCOPED_TRACE(c.baud);
    K_io_t* io = open(c.baud, c.flow, c.mode, c.flags);
    ASSERT_NE(io, nullptr);
    termios t = settings();
    EXPECT_EQ(cfgetospeed(&t), c.speed);
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.two_stop);
    EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, c.rtscts);
    EXPECT_EQ((t.c_iflag & IXON) != 0, c.xonxoff);
    EXPECT_EQ((t.c_cflag & HUPCL) != 0, c.hupcl);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);
    // Closed before the next row opens the same path. The port never joined the loop, since
    // opening alone applies the settings.
    K_io_destroy(io);
  }
}

TEST_F(Serial, BytesGoBothWaysAtTheSetBaud) {
  nettest::add(open(115200, K_IO_SERIAL_FLOW_NONE, K_IO_SERIAL_MODE_8N1, 0), el_, &port_);
  nettest::spin_until(el_, [&] { return port_.connected(); });
  termios t = settings();
  EXPECT_EQ(cfgetospeed(&t), B115200);
  // A serial port has no network peer, so its device path is reported as the address.
  EXPECT_EQ(nettest::peer_addr(port_.io), name_);
  std::string to_port = nettest::pattern(3000, 5);
  // The master does not block, so a full buffer would cut the write short. The check makes sure
  // all 3000 bytes went in before waiting for them.
  ASSERT_EQ(::write(master_, to_port.data(), to_port.size()), static_cast<ssize_t>(to_port.size()));
  nettest::spin_until(el_, [&] { return port_.got.size() >= to_port.size(); });
  EXPECT_TRUE(port_.got == to_port);
  std::string to_master = nettest::pattern(3000, 6);
  ASSERT_EQ(K_io_write(port_.io, to_master.data(), to_master.size()), K_IO_OK);
  EXPECT_TRUE(read_master(to_master.size()) == to_master);
}

TEST_F(Serial, TheOtherEndHangingUpDisconnectsOnce) {
  nettest::add(open(9600, K_IO_SERIAL_FLOW_NONE, K_IO_SERIAL_MODE_8N1, 0), el_, &port_);
  nettest::spin_until(el_, [&] { return port_.connected(); });
  // Closing the master is what hangs up the terminal, even though slave_ is still open.
  close(master_);
  master_ = -1;
  nettest::spin_until(el_, [&] { return port_.ended(); });
  // The hang-up shows as a single disconnect without an error, and the check below confirms it
  // does not count as one requested on this side.
  EXPECT_EQ(port_.events, (std::vector<int>{K_EVENT_CONNECTED, K_EVENT_DISCONNECTED}));
  EXPECT_FALSE(K_io_disconnect_requested(port_.io));
}

TEST_F(Serial, ReconnectOpensThePortAgain) {
  nettest::add(open(9600, K_IO_SERIAL_FLOW_NONE, K_IO_SERIAL_MODE_8N1, 0), el_, &port_);
  nettest::spin_until(el_, [&] { return port_.connected(); });
  // The reconnect is called on the loop, and a second connected event, counted below, shows that
  // the port was opened again.
  nettest::on_loop(el_, [&] { EXPECT_EQ(K_io_reconnect(port_.io), K_IO_OK); });
  nettest::spin_until(el_, [&] { return port_.count(K_EVENT_CONNECTED) == 2; });
  ASSERT_EQ(K_io_write(port_.io, "again", 5), K_IO_OK);
  EXPECT_EQ(read_master(5), "again");
}

// The first five rows use the working path, so their refusal has to come from the settings. The
// last three have a valid speed and fail on the path: /dev/null can be opened but is no terminal.
TEST_F(Serial, SettingsAndPathsThatCannotWorkAreRefusedWithAText) {
  struct {
    const char* what;
    std::string path;
    unsigned baud;
    int flow;
    unsigned mode;
  } cases[] = {{"baud 0", name_, 0, 0, 0},
               {"no such baud", name_, 12345, 0, 0},
               {"no such flow control", name_, 9600, 3, 0},
               {"parity 3", name_, 9600, 0, 0x30},
               {"unknown mode bit", name_, 9600, 0, 0x1000},
               {"not a serial port", "/dev/null", 9600, 0, 0},
               {"no such port", "/dev/no-such-serial-port", 9600, 0, 0},
               {"no path", "", 9600, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    char err[256] = "";
    // A refusal returns null, so there is nothing to destroy, and the reason has to be in the
    // text.
    EXPECT_EQ(K_io_serial_open(c.path.c_str(), c.baud, c.flow, c.mode, 0, err, sizeof err),
              nullptr);
    EXPECT_STRNE(err, "");
  }
}

}  // namespace
