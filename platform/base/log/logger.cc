// Line layout and distribution: the caller's thread formats a line once, only when some output
// takes it, and hands the same text to each of those outputs.

#include "log/logger.h"

#include <sys/uio.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "kbase/thread.h"
#include "log/format.h"

namespace {

constexpr size_t kPrefixMax = 256;
constexpr size_t kTimeFormatMax = 127;
constexpr size_t kTagNameMax = 63;
// A thread keeps its line buffer between lines up to this size.
constexpr size_t kTextKeepMax = 65536;

int lowest_bit(uint32_t v) { return __builtin_ctz(v); }

int64_t wall_ms() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Identifies a time format for the thread caches below.
std::atomic<uint64_t> g_time_fmt_ids{0};

// What a thread keeps between its lines.
struct Scratch {
  // The time text of the thread's last line: formats have whole seconds at most, so lines of
  // the same second share it, and localtime_r (which takes the C library's time zone lock) runs
  // once a second per thread.
  time_t secs = 0;
  uint64_t time_fmt_id = 0;  // 0: none
  std::string time_text;
  // The outputs whose tags take the line being logged.
  std::vector<K_log_output_s*> candidates;
  // The text of the line being logged.
  std::string text;
  ~Scratch();
};
// Trivially destructible, so it can still be read after the thread's scratch is gone.
thread_local bool t_scratch_gone = false;
thread_local Scratch t_scratch;
Scratch::~Scratch() { t_scratch_gone = true; }

void append_time(Scratch& c, const char* fmt, uint64_t fmt_id, int64_t ms) {
  if (!*fmt) return;
  time_t secs = time_t(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  if (c.time_fmt_id != fmt_id || c.secs != secs) {
    c.time_fmt_id = 0;
    tm parts;
    if (!localtime_r(&secs, &parts)) return;
    char buf[256];
    size_t n = strftime(buf, sizeof buf, fmt, &parts);
    c.secs = secs;
    c.time_text.assign(buf, n);
    c.time_fmt_id = fmt_id;
  }
  c.text += c.time_text;
  c.text += ' ';
}

}  // namespace

K_log_s::K_log_s() : time_fmt_id_(g_time_fmt_ids.fetch_add(1, std::memory_order_relaxed) + 1) {
  for (auto& fd : emergency_fds_) fd.store(-1, std::memory_order_relaxed);
}

K_log_s::~K_log_s() { shutdown(std::nullopt); }

k::Status K_log_s::add_tag(uint32_t tag, const char* name, int severity) {
  if (tag == 0 || (tag & (tag - 1)) != 0) return k::Status::Error("a tag is exactly one bit");
  if (severity < 0 || severity > 7) return k::Status::Error("syslog severity must be 0-7");
  if (name && std::strlen(name) > kTagNameMax) return k::Status::Error("tag name too long");
  std::unique_lock lk(mu_);
  Tag& t = tags_[size_t(lowest_bit(tag))];
  t.name = name ? name : "";
  t.severity = severity;
  t.set = true;
  return k::Status::OK();
}

const char* K_log_s::tag_name(uint32_t tag) const {
  if (tag == 0) return nullptr;
  std::shared_lock lk(mu_);
  const Tag& t = tags_[size_t(lowest_bit(tag))];
  return t.set ? t.name.c_str() : nullptr;
}

void K_log_s::set_prefix(K_log_prefix_fn fn, void* arg) {
  std::unique_lock lk(mu_);
  prefix_ = fn;
  prefix_arg_ = arg;
}

k::Status K_log_s::set_time_format(const char* fmt) {
  if (fmt && std::strlen(fmt) > kTimeFormatMax) return k::Status::Error("time format too long");
  std::unique_lock lk(mu_);
  time_fmt_ = fmt ? fmt : K_LOG_TIME_DEFAULT;
  time_fmt_id_ = g_time_fmt_ids.fetch_add(1, std::memory_order_relaxed) + 1;
  return k::Status::OK();
}

void K_log_s::set_clock(K_log_clock_fn fn, void* arg) {
  std::unique_lock lk(mu_);
  clock_ = fn;
  clock_arg_ = arg;
}

int64_t K_log_s::now_ms() const {
  K_log_clock_fn clock;
  void* arg;
  {
    std::shared_lock lk(mu_);
    clock = clock_;
    arg = clock_arg_;
  }
  return clock ? clock(arg) : wall_ms();
}

template <typename PutText>
void K_log_s::write_line(uint32_t tag, uint64_t id, int id_kind, PutText put_text) {
  // What the line needs from the logger is copied out under the lock; the application's clock,
  // filters and prefix writer then run with no lock of ours held.
  // An output entered below stays alive until this call has left it, even when it is removed
  // meanwhile (removal waits for every call inside); each is left exactly once, whatever
  // happens.
  // A line logged by a thread-local destructor may come after the thread's scratch is gone.
  std::optional<Scratch> ending;
  if (t_scratch_gone) ending.emplace();
  Scratch& scratch = ending ? *ending : t_scratch;
  const size_t slot = k::log::ReaderSlots::slot_of_thread();
  std::vector<K_log_output_s*>& candidates = scratch.candidates;
  candidates.clear();
  struct Leave {
    std::vector<K_log_output_s*>& outs;
    size_t slot;
    ~Leave() {
      for (K_log_output_s* o : outs) o->leave(slot);
      outs.clear();
    }
  } leave{candidates, slot};
  char name[kTagNameMax + 1];
  size_t name_len;
  char time_fmt[kTimeFormatMax + 1];
  uint64_t time_fmt_id;
  int severity;
  K_log_prefix_fn prefix;
  void* prefix_arg;
  K_log_clock_fn clock;
  void* clock_arg;
  {
    mu_.lock_shared(slot);
    struct Unlock {
      k::log::ReadMostlyLock& mu;
      size_t slot;
      ~Unlock() { mu.unlock_shared(slot); }
    } unlock{mu_, slot};
    const Tag& t = tags_[size_t(lowest_bit(tag))];
    if (t.set) {
      std::memcpy(name, t.name.c_str(), t.name.size() + 1);  // add_tag keeps it short
      name_len = t.name.size();
    } else {
      name_len = size_t(snprintf(name, sizeof name, "0x%x", unsigned(tag)));
    }
    severity = t.set ? t.severity : 6;
    std::memcpy(time_fmt, time_fmt_.c_str(), time_fmt_.size() + 1);  // set_time_format likewise
    time_fmt_id = time_fmt_id_;
    prefix = prefix_;
    prefix_arg = prefix_arg_;
    clock = clock_;
    clock_arg = clock_arg_;
    for (const auto& out : outputs_) {
      if (out->tags() & tag) {
        candidates.push_back(out.get());
        out->enter(slot);
      }
    }
  }
  K_log_line_t info{tag, name, id, id_kind, clock ? clock(clock_arg) : wall_ms(),
                    K_thread_self_id()};

  size_t takers = 0;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (candidates[i]->passes(info)) {
      std::swap(candidates[takers++], candidates[i]);
    }
  }
  if (takers == 0) return;

  // The text is put together in the thread's own buffer; a Line object is made only for the
  // outputs that need more than the text, once, and shared by them.
  std::string& s = scratch.text;
  s.clear();
  append_time(scratch, time_fmt, time_fmt_id, info.time_ms);
  const size_t body = s.size();
  s.append(name, name_len);
  if (prefix) {
    char buf[kPrefixMax];
    buf[0] = '\0';
    size_t n = prefix(buf, sizeof buf, &info, prefix_arg);
    s.append(buf, std::min({n, sizeof buf - 1, std::strlen(buf)}));
  } else {
    s += ": ";
  }
  put_text(s);
  s += '\n';

  k::log::LinePtr shared;
  for (size_t i = 0; i < takers; ++i) {
    if (candidates[i]->takes_text()) {
      candidates[i]->push_text(s, info.time_ms);
      continue;
    }
    if (!shared) {
      auto line = std::make_shared<k::log::Line>();
      line->text = s;
      line->body = body;
      line->severity = severity;
      line->time_ms = info.time_ms;
      shared = std::move(line);
    }
    candidates[i]->push(shared);
  }
  if (s.capacity() > kTextKeepMax) std::string().swap(s);
}

void K_log_s::write(uint32_t tag, uint64_t id, int id_kind, const char* fmt, va_list* ap) {
  if (!fmt || !enabled(tag)) return;
  write_line(tag, id, id_kind, [&](std::string& s) {
    if (ap) {
      k::log::append_format(s, fmt, *ap);
    } else {
      s += fmt;
    }
  });
}

void K_log_s::write_parts(uint32_t tag, uint64_t id, int id_kind, const K_log_part_t* parts,
                          size_t count) {
  if (!enabled(tag)) return;
  write_line(tag, id, id_kind, [&](std::string& s) {
    for (size_t i = 0; i < count; ++i) {
      if (parts[i].len) s.append(parts[i].text, parts[i].len);
    }
  });
}

void K_log_s::emergency(const char* text) const {
  iovec iov[2] = {{const_cast<char*>(text), std::strlen(text)},
                  {const_cast<char*>("\n"), 1}};
  for (const auto& slot : emergency_fds_) {
    int fd = slot.load(std::memory_order_acquire);
    if (fd >= 0) (void)writev(fd, iov, 2);
  }
}

void K_log_s::recompute_tags() {
  uint32_t u = 0;
  for (const auto& out : outputs_) u |= out->tags();
  tags_union_.store(u, std::memory_order_relaxed);
}

k::Status K_log_s::add_output(std::shared_ptr<K_log_output_s> out) {
  try {
    std::unique_lock lk(mu_);
    outputs_.push_back(out);
    if (int fd = out->emergency_fd(); fd >= 0) {
      for (size_t i = 0; i < kEmergencySlots; ++i) {
        int expected = -1;
        if (emergency_fds_[i].compare_exchange_strong(expected, fd)) {
          out->emergency_slot = int(i);
          break;
        }
      }
    }
    recompute_tags();
  } catch (const std::bad_alloc&) {
    out->stop(k::log::deadline_after(0));
    return k::Status::Error("out of memory");
  }
  return k::Status::OK();
}

bool K_log_s::remove_output(K_log_output_t* out, const k::log::Deadline& d) {
  std::shared_ptr<K_log_output_s> victim;
  {
    std::unique_lock lk(mu_);
    auto it = std::find_if(outputs_.begin(), outputs_.end(),
                           [out](const auto& o) { return o.get() == out; });
    if (it == outputs_.end()) return false;
    victim = std::move(*it);
    outputs_.erase(it);
    if (victim->emergency_slot >= 0) {
      emergency_fds_[size_t(victim->emergency_slot)].store(-1, std::memory_order_release);
    }
    recompute_tags();
  }
  victim->wait_unused();
  victim->stop(d);
  return true;
}

bool K_log_s::flush(const k::log::Deadline& d) {
  std::vector<std::shared_ptr<K_log_output_s>> snapshot;
  {
    std::shared_lock lk(mu_);
    snapshot = outputs_;
  }
  // Waiting outside the lock keeps other threads logging and outputs changing meanwhile.
  bool all = true;
  for (const auto& out : snapshot) all = out->flush(d) && all;
  return all;
}

void K_log_s::shutdown(const k::log::Deadline& d) {
  std::vector<std::shared_ptr<K_log_output_s>> all;
  {
    std::unique_lock lk(mu_);
    all.swap(outputs_);
    for (auto& fd : emergency_fds_) fd.store(-1, std::memory_order_release);
    tags_union_.store(0, std::memory_order_relaxed);
  }
  for (const auto& out : all) {
    out->wait_unused();
    out->stop(d);
  }
}
