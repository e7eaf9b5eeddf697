#pragma once
// A program started for a test: its standard output and error collected by a reader thread,
// its first line read (simulators print where they listen), stopped at the end. For every
// test that starts a program: end-to-end tests, simulators, kdevctl.
//
// Waiting never sleeps: every wait is for the process's output or its end, with a generous
// bound that only turns a hang into a failure.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace support {

// Bound of every wait: long enough for a sanitized build on a busy machine.
inline constexpr std::chrono::seconds kGuard{60};

// A running program with its standard output and error collected by a reader thread.
class Process {
 public:
  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      wait_exit();
    }
    if (reader_.joinable()) reader_.join();
  }

  // `env` ("NAME=value") is added to the environment the program inherits, over its values.
  // A process that has ended and been waited for may be started again; its output goes on
  // after the earlier run's.
  bool start(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    if (pid_ > 0 && !exited_) return false;
    {
      std::lock_guard<std::mutex> lk(mu_);
      eof_ = false;
    }
    exited_ = false;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return false;
    // Made before the fork: the child may only make async-signal-safe calls.
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The added names come first: getenv takes the first of a name.
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      close(out[0]);
      close(err[0]);
      close(out[1]);
      close(err[1]);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    reader_ = std::thread([this, o = out[0], e = err[0]] { read_pipes(o, e); });
    return pid_ > 0;
  }

  // Waits until `pred` holds for the output (stdout, stderr) or the pipes end.
  bool wait_output(const std::function<bool(const std::string&, const std::string&)>& pred) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, kGuard, [&] { return pred(out_, err_) || eof_; }) && pred(out_, err_);
  }

  // The first line of standard output without its line end, once it is complete; "" when
  // the output ended first (a program that prints "listening 127.0.0.1:<port>" when ready).
  std::string first_line() {
    wait_output([](const std::string& out, const std::string&) {
      return out.find('\n') != std::string::npos;
    });
    std::lock_guard<std::mutex> lk(mu_);
    const size_t eol = out_.find('\n');
    return eol == std::string::npos ? std::string() : out_.substr(0, eol);
  }

  // Ends the program with SIGTERM and answers its exit code, as wait_exit.
  int stop() {
    if (pid_ <= 0 || exited_) return -1;
    kill(pid_, SIGTERM);
    return wait_exit();
  }

  bool ended() {
    std::lock_guard<std::mutex> lk(mu_);
    return eof_;
  }

  void signal(int sig) { kill(pid_, sig); }
  pid_t pid() const { return pid_; }

  // The exit code (128 + signal when killed by one), once the process has ended.
  int wait_exit() {
    {
      std::unique_lock<std::mutex> lk(mu_);
      if (!cv_.wait_for(lk, kGuard, [&] { return eof_; })) {
        lk.unlock();
        kill(pid_, SIGKILL);
      }
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    exited_ = true;
    if (reader_.joinable()) reader_.join();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string out() {
    std::lock_guard<std::mutex> lk(mu_);
    return out_;
  }
  std::string err() {
    std::lock_guard<std::mutex> lk(mu_);
    return err_;
  }

 private:
  void read_pipes(int o, int e) {
    pollfd fds[2] = {{o, POLLIN, 0}, {e, POLLIN, 0}};
    int open = 2;
    char buf[4096];
    while (open > 0) {
      if (poll(fds, 2, -1) < 0) break;
      for (pollfd& p : fds) {
        if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = read(p.fd, buf, sizeof buf);
        if (n <= 0) {
          close(p.fd);
          p.fd = -1;
          --open;
          continue;
        }
        std::lock_guard<std::mutex> lk(mu_);
        (p.fd == o ? out_ : err_).append(buf, static_cast<size_t>(n));
        cv_.notify_all();
      }
    }
    std::lock_guard<std::mutex> lk(mu_);
    eof_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  bool eof_ = false;
};

}  // namespace support
