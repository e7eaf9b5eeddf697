// The simulator program frame: options, endpoint, first line, and a loop that ends on a signal.

#include "common/program.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "kbase/getopt.h"
#include "kbase/reactor.hpp"

namespace devsim {
namespace {

// At file scope because a signal handler gets no pointer to the Program; this is why a process can
// hold only one that is started.
int g_stop_pipe[2] = {-1, -1};

// Does no more than write(), which is allowed in a signal handler, and puts errno back for the
// code it interrupted. A full pipe loses the byte without harm, since unread ones already wake the
// loop.
void on_signal(int) {
  const char b = 1;
  const int saved = errno;
  (void)!::write(g_stop_pipe[1], &b, 1);
  errno = saved;
}

}  // namespace

// Ends the loop when a signal has written to the pipe. Owns the read end until the loop lets go
// of it (on_close).
class Program::Stop : public k::ev::IoHandler {
 public:
  explicit Stop(K_event_loop_t* el) : el_(el) {}
  void on_io(uint32_t) override {
    char buf[16];
    // Empties the pipe, so that several signals end the loop once. The read end is non-blocking,
    // so the last read() fails instead of waiting.
    while (::read(g_stop_pipe[0], buf, sizeof buf) > 0) {
    }
    K_event_loop_finish(el_);
  }
  void on_close() override { delete this; }
  k::ev::IoWatch* watch = nullptr;

 private:
  // Private, so that a Stop can go only through on_close().
  ~Stop() override = default;
  K_event_loop_t* el_;
};

Program::Program(std::string name) : name_(std::move(name)) {}

// The order matters. Default signal actions come back first, so that on_signal() no longer writes
// to a pipe about to be closed. The endpoint goes before its loop, and the loop runs until idle so
// that callbacks still queued by the closing are handled before it is destroyed. The transcript
// file is closed last, when nothing on the loop can write to it. Members still unset are skipped,
// so this also cleans up after a start() that failed halfway.
Program::~Program() {
  if (stop_ != nullptr) {
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    k::ev::io_close(stop_->watch);
  }
  endpoint_.reset();
  if (el_ != nullptr) {
    K_event_loop_run_until_idle(el_);
    K_event_loop_destroy(el_);
  }
  for (int& fd : g_stop_pipe) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  if (transcript_out_ != nullptr) std::fclose(transcript_out_);
}

void Program::add_string(const char* name, const char* help, std::string* value) {
  options_.push_back(Option{name, help, value, nullptr});
}

void Program::add_flag(const char* name, const char* help, bool* value) {
  options_.push_back(Option{name, help, nullptr, value});
}

bool Program::parse(int argc, char** argv) {
  std::string stray;
  K_getopt_t* g = K_getopt_create(
      [](const char* value, void* arg) {
        auto* s = static_cast<std::string*>(arg);
        // Keeps the first stray argument for the error text; returning true lets the parsing go
        // on.
        if (s->empty()) *s = value;
        return true;
      },
      &stray);
  auto set_text = [](const char*, const char* value, void* arg) {
    *static_cast<std::string*>(arg) = value;
    return true;
  };
  auto set_flag = [](const char*, void* arg) {
    *static_cast<bool*>(arg) = true;
    return true;
  };
  K_getopt_addstring(g, "port", 0, "listen on 127.0.0.1 at this port (0: a free one)", set_text,
                     &port_);
  K_getopt_addboolean(g, "pty", 0, "a pseudo-terminal instead of TCP", set_flag, &pty_);
  K_getopt_addboolean(g, "tls", 0, "TLS on the TCP listener, with a self-signed certificate",
                      set_flag, &tls_);
  K_getopt_addstring(g, "connect", 0, "connect in to 127.0.0.1:PORT instead of listening",
                     set_text, &connect_);
  K_getopt_addstring(g, "scenario", 0, "facts and rules, an INI file", set_text,
                     &scenario_file_);
  K_getopt_addstring(g, "transcript", 0, "write one line per message here", set_text,
                     &transcript_file_);
  for (Option& o : options_) {
    if (o.text != nullptr) {
      K_getopt_addstring(g, o.name.c_str(), 0, o.help.c_str(), set_text, o.text);
    } else {
      K_getopt_addboolean(g, o.name.c_str(), 0, o.help.c_str(), set_flag, o.flag);
    }
  }
  char err[256] = "";
  std::string error;
  // The checks form one chain, so the first problem found is the one reported, and the scenario
  // file is read only when the options themselves are good.
  if (!K_getopt_parse(g, argc, argv, err, sizeof err)) {
    error = err;
  } else if (!stray.empty()) {
    error = "unexpected argument " + stray;
  } else if (port_.empty() || port_.size() > 5 ||
             port_.find_first_not_of("0123456789") != std::string::npos ||
             std::atoi(port_.c_str()) > 65535) {
    // The limit of five digits is tested before atoi, which keeps the number within an int: 123456
    // fails by its length, 65536 by its value.
    error = "--port takes 0 to 65535";
  } else if (tls_ && (pty_ || !connect_.empty())) {
    error = "--tls goes with the TCP listener only";
  } else if (!connect_.empty() && connect_port() == 0) {
    // connect_port() gives 0 for anything it can't use, so an explicit port 0 is refused here too.
    error = "--connect takes 127.0.0.1:PORT (the loopback address only)";
  } else if (!scenario_file_.empty()) {
    if (k::Status s = read_scenario_file(scenario_file_, &scenario_); !s.ok()) error = s.message();
  }
  if (!error.empty()) {
    char* help = K_getopt_help(g);
    std::fprintf(stderr, "%s: %s\nusage: %s [OPTION...]\n%s", name_.c_str(), error.c_str(),
                 name_.c_str(), help != nullptr ? help : "");
    std::free(help);
  }
  K_getopt_destroy(g);
  return error.empty();
}

// On failure, what was already made stays in the members for the destructor to release.
bool Program::start(std::FILE* out) {
  auto fail = [&](const std::string& why) {
    std::fprintf(stderr, "%s: %s\n", name_.c_str(), why.c_str());
    return false;
  };
  // A command runs for as long as it is left running: its lines go to the file alone.
  transcript_.keep_lines(false);
  if (!transcript_file_.empty()) {
    transcript_out_ = std::fopen(transcript_file_.c_str(), "w");
    if (transcript_out_ == nullptr) return fail("cannot write " + transcript_file_);
    transcript_.write_to(transcript_out_);
  }
  el_ = K_event_loop_create(1);
  if (el_ == nullptr) return fail("no event loop");
  // Made before the signal handlers are installed, so they have a pipe to write to. O_NONBLOCK is
  // what ends the read loop in Stop::on_io() and keeps on_signal() from blocking.
  if (::pipe2(g_stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return fail("no pipe");
  stop_ = new Stop(el_);
  if (k::Status s = k::ev::io_register(el_, k::ev::lane_for_new_handle(el_), g_stop_pipe[0],
                                       k::ev::kRead, stop_, &stop_->watch);
      !s.ok()) {
    // The loop did not take the handler, so on_close() is called by hand to delete it. Clearing
    // stop_ keeps the destructor from closing a watch that was never registered.
    stop_->on_close();
    stop_ = nullptr;
    return fail(s.message());
  }
  ::signal(SIGTERM, on_signal);
  ::signal(SIGINT, on_signal);
  std::string first;
  // --pty is looked at first, so it wins when --connect is given as well.
  if (pty_) {
    std::unique_ptr<PtyEndpoint> pty;
    if (k::Status s = PtyEndpoint::create(el_, &pty); !s.ok()) return fail(s.message());
    first = "pty " + pty->slave_path();
    endpoint_ = std::move(pty);
  } else if (!connect_.empty()) {
    std::unique_ptr<TcpClientEndpoint> client;
    if (k::Status s = TcpClientEndpoint::create(el_, connect_port(), &client); !s.ok()) {
      return fail(s.message());
    }
    first = "connecting 127.0.0.1:" + std::to_string(connect_port());
    endpoint_ = std::move(client);
  } else {
    std::unique_ptr<TcpEndpoint> tcp;
    if (k::Status s = TcpEndpoint::create(el_, &tcp, tls_, std::atoi(port_.c_str())); !s.ok()) {
      return fail(s.message());
    }
    // location() names the port really in use, which matters when --port was 0.
    first = "listening " + tcp->location();
    endpoint_ = std::move(tcp);
  }
  // Printed only once the endpoint exists, so a program that waits for this line can go on from
  // there. The flush is needed because stdout is usually fully buffered when it is a pipe or a
  // file.
  std::fprintf(out, "%s\n", first.c_str());
  std::fflush(out);
  return true;
}

int Program::connect_port() const {
  for (const char* host : {"127.0.0.1:", "localhost:"}) {
    const std::string h = host;
    // rfind with position 0 is a prefix test: "localhost:9100" gives 9100, while a bare "9100"
    // matches neither host and ends as 0.
    if (connect_.rfind(h, 0) != 0) continue;
    const std::string port = connect_.substr(h.size());
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
      return 0;
    }
    const int n = std::atoi(port.c_str());
    return n >= 1 && n <= 65535 ? n : 0;
  }
  return 0;
}

// Returns 1 when start() has made no loop, else 0 once Stop has finished the loop.
int Program::run() {
  if (el_ == nullptr) return 1;
  K_event_loop_run(el_);
  return 0;
}

}  // namespace devsim
