// Serial ports through termios.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "kbase/io.h"
#include "net/io_api.h"
#include "net/serial_settings.h"
#include "net/stream.h"

namespace {

// Kept by the transport as well as used at open, so that a reconnect can open the port again with
// the same values.
struct Settings {
  unsigned baud;
  int flow;
  unsigned mode;
  unsigned flags;
};

// Matches a rate exactly, never the nearest one. B0 stands for "not in the table": baud 0 is not
// listed either, so the caller refuses it along with a rate such as 12345.
speed_t speed_of(unsigned baud) {
  static const struct {
    unsigned baud;
    speed_t speed;
  } kRates[] = {{50, B50},           {75, B75},           {110, B110},         {134, B134},
                {150, B150},         {200, B200},         {300, B300},         {600, B600},
                {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
                {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
                {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
                {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
                {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
                {3500000, B3500000}, {4000000, B4000000}};
  for (const auto& r : kRates) {
    if (r.baud == baud) return r.speed;
  }
  return B0;
}

}  // namespace

namespace k::net {

namespace serial {

// The values are checked before `t` is touched, so a bad flow or mode leaves it as it was; only a
// failure to set the speed comes after the changes.
Status make_termios(unsigned baud, int flow, unsigned mode, unsigned flags, termios* t) {
  speed_t speed = speed_of(baud);
  if (speed == B0) return Status::Error("unsupported baud rate " + std::to_string(baud));
  if (flow < K_IO_SERIAL_FLOW_NONE || flow > K_IO_SERIAL_FLOW_SOFTWARE) {
    return Status::Error("unknown flow control " + std::to_string(flow));
  }
  // Bits 0-1 choose the data bits, bits 4-5 the parity and bit 8 a second stop bit; another bit
  // set is an error. 0x30 passes the mask but is parity 3, which has no meaning. 0x110 gives 8
  // data bits, even parity and two stop bits.
  if ((mode & ~0x133u) != 0 || ((mode >> 4) & 0x3) == 3) {
    return Status::Error("unknown mode " + std::to_string(mode));
  }
  // `t` still holds what the last user of the port left. The bits chosen below are therefore
  // cleared first and then set, or an old stop bit or flow setting would survive.
  cfmakeraw(t);
  // CLOCAL ignores the modem's carrier line, so a cable without it works; without CREAD nothing
  // would be received.
  t->c_cflag |= CLOCAL | CREAD;
  t->c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | HUPCL);
  // The index is the low two bits of the mode and counts down from 8 data bits, so mode 0 is 8
  // bits, no parity and one stop bit.
  static const tcflag_t kBits[4] = {CS8, CS7, CS6, CS5};
  t->c_cflag |= kBits[mode & 0x3];
  unsigned parity = (mode >> 4) & 0x3;
  if (parity == 1) t->c_cflag |= PARENB;
  if (parity == 2) t->c_cflag |= PARENB | PARODD;
  // PARENB alone does not check what comes in; INPCK turns that on.
  if (parity) t->c_iflag |= INPCK;
  if (mode & 0x100) t->c_cflag |= CSTOPB;
  // With HUPCL the last close of the port drops its modem lines, which resets some devices; the
  // flag leaves them as they are.
  if (!(flags & K_IO_SERIAL_FLAG_KEEP_LINES)) t->c_cflag |= HUPCL;
  t->c_iflag &= ~(IXON | IXOFF | IXANY);
  if (flow == K_IO_SERIAL_FLOW_HARDWARE) t->c_cflag |= CRTSCTS;
  if (flow == K_IO_SERIAL_FLOW_SOFTWARE) t->c_iflag |= IXON | IXOFF;
  // With VMIN 0 a read of an empty port answers 0, which reads as end of file; with 1 the
  // non-blocking fd answers EAGAIN.
  t->c_cc[VMIN] = 1;
  t->c_cc[VTIME] = 0;
  if (cfsetispeed(t, speed) != 0 || cfsetospeed(t, speed) != 0) {
    return Status::Error("unsupported baud rate " + std::to_string(baud));
  }
  return Status::OK();
}

}  // namespace serial

namespace {

// Opens and sets up the port; -1 with *err on failure.
int open_port(const std::string& path, const Settings& s, std::string* err) {
  // O_NONBLOCK keeps the open from waiting for a carrier and serves the later reads and writes
  // too. O_NOCTTY keeps the port from becoming the process's controlling terminal.
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *err = "serial port '" + path + "': " + std::strerror(errno);
    return -1;
  }
  // Failures after the open leave through here, so that the fd is closed. The callers build their
  // text from errno before the call, hence before close can change it.
  auto bad = [&](const std::string& what) {
    *err = "serial port '" + path + "': " + what;
    ::close(fd);
    return -1;
  };
  termios t{};
  // This fails for a path that is no terminal, such as a plain file, and fills `t` with the
  // settings to start from.
  if (tcgetattr(fd, &t) != 0) return bad(std::string("not a serial port: ") + std::strerror(errno));
  if ((s.flags & K_IO_SERIAL_FLAG_EXCLUSIVE) && ioctl(fd, TIOCEXCL) != 0) {
    return bad(std::string("exclusive use: ") + std::strerror(errno));
  }
  if (Status st = serial::make_termios(s.baud, s.flow, s.mode, s.flags, &t); !st.ok()) {
    return bad(st.message());
  }
  if (tcsetattr(fd, TCSANOW, &t) != 0) return bad(std::string("settings: ") + std::strerror(errno));
  // tcsetattr succeeds when it could make any of the changes, so the speed is read back and
  // compared to find a driver that kept another.
  termios check{};
  if (tcgetattr(fd, &check) != 0 || cfgetospeed(&check) != cfgetospeed(&t)) {
    return bad("the baud rate was not taken");
  }
  // Bytes received or queued under the earlier settings are thrown away, so the first read does
  // not begin with them.
  tcflush(fd, TCIOFLUSH);
  return fd;
}

// Holds an fd only between the open and start(), which hands it to the watch. From then on fd_ is
// -1, and that is how a later start() knows to open the path again.
class SerialTransport : public StreamTransport {
 public:
  SerialTransport(std::string path, Settings s, int fd)
      : StreamTransport("SERIAL", false), path_(std::move(path)), settings_(s), fd_(fd) {
    set_peer(path_, K_IO_NET_NONE, 0, 0);
  }
  ~SerialTransport() override {
    if (fd_ >= 0) ::close(fd_);
  }

  void start() override {
    set_state(K_IO_STATE_CONNECTING);
    // fd_ is emptied before the fd is handed over, so the destructor cannot close it a second
    // time.
    int fd = fd_;
    fd_ = -1;
    if (fd < 0) {
      std::string err;
      fd = open_port(path_, settings_, &err);
      if (fd < 0) {
        fail(err);
        return;
      }
    }
    if (watch(fd, k::ev::kRead)) go_up();
  }

  bool can_reconnect() const override { return true; }
  // The old watch goes first, then the unread input, unsent output and end-of-file mark of the
  // earlier session; start() finds fd_ at -1 and opens the port anew.
  void reconnect() override {
    stop_watch();
    reset_buffers();
    start();
  }

 protected:
  // A port whose other end went away (a pseudo-terminal's master, a USB adapter pulled)
  // answers reads with EIO.
  bool is_hangup(int err) const override { return err == EIO; }
  const char* what() const override { return "serial port"; }

 private:
  const std::string path_;
  const Settings settings_;
  int fd_;  // opened at create; reopened by a reconnect
};

}  // namespace
}  // namespace k::net

extern "C" {

// The port is opened here and not in start(), so a missing or busy port is told to the caller as
// null with a text in `errbuf`, not by a later event.
K_EXPORT K_io_t* K_io_serial_open(const char* path, unsigned baud, int flowcontrol, unsigned mode,
                                  unsigned flags, char* errbuf, size_t errlen) noexcept {
  using namespace k::net;
  if (!path || !*path) {
    k::copy_text("serial port: no path", errbuf, errlen);
    return nullptr;
  }
  Settings s{baud, flowcontrol, mode, flags};
  // A trial run on a blank termios: values without meaning are refused before the device is opened
  // at all.
  termios probe{};
  if (k::Status st = serial::make_termios(baud, flowcontrol, mode, flags, &probe); !st.ok()) {
    k::copy_text("serial port: " + st.message(), errbuf, errlen);
    return nullptr;
  }
  std::string err;
  int fd = open_port(path, s, &err);
  if (fd < 0) {
    k::copy_text(err, errbuf, errlen);
    return nullptr;
  }
  return new_conn(std::make_unique<SerialTransport>(path, s, fd), errbuf, errlen);
}

}  // extern "C"
