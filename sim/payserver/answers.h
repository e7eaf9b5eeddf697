#pragma once
// What the simulator answers: the built-in answer of every request it knows, changed by the
// scenario's rule when one matches. Thread-safe: every lane of the server answers with the
// same responder.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "payserver.h"

namespace paysim {

class StandinKey;

struct Reply {
  enum class Kind { kKv, kText, kNone, kDrop };
  Kind kind = Kind::kKv;
  Pairs kv;
  std::string text;
  int64_t delay_ms = 0;
};

// Sets `key` (letter case ignored) to `value`, in place when present, else at the end.
void set_pair(Pairs* pairs, const std::string& key, const std::string& value);
void remove_pair(Pairs* pairs, const std::string& key);

class Responder {
 public:
  explicit Responder(const StandinKey* standin) : standin_(standin) {}

  // Makes `*out` the reply to `req` under `sc`; `rule` is the matching rule or null. What `*out`
  // held before is replaced (its room is reused). With sc.dupl_repeats it remembers each
  // request's username and ordernum.
  void answer(const Request& req, const Scenario& sc, const Rule* rule, Reply* out);
  // True while some KADMIN log buffer is open (only then is a line worth making).
  bool buffering() const { return open_buffers_.load(std::memory_order_acquire) > 0; }
  // Adds one line to every KADMIN log buffer that is open.
  void buffer_line(const std::string& line);

 private:
  // `first_ttid` non-null: the request repeats an earlier one, answered DUPL with that ttid.
  void scripted(const Request& req, const Scenario& sc, const Rule* rule,
                const std::string* first_ttid, Reply* out);
  void builtin(const Request& req, const Scenario& sc, Reply* out);
  Reply admin(const Request& req, const Scenario& sc, const std::string& what);
  Reply termload(const Request& req, const std::string& what);
  Reply cardtype(const Request& req);
  Reply setlogging(const Request& req);
  Reply interacmac(const Request& req);
  void financial(const Request& req, std::string_view code, Reply* out);

  const StandinKey* standin_;
  std::atomic<uint64_t> ttid_{1000000};
  std::atomic<uint64_t> auth_{0};
  std::atomic<uint64_t> sequence_{0};
  std::mutex buffers_mu_;
  std::map<std::string, std::string> buffers_;  // GUARDED_BY(buffers_mu_); KADMIN user -> text
  std::atomic<size_t> open_buffers_{0};         // buffers_.size(), readable without the lock
  std::mutex seen_mu_;
  // GUARDED_BY(seen_mu_); username and ordernum of the requests seen -> their first reply's ttid
  std::map<std::pair<std::string, std::string>, std::string> seen_;
};

}  // namespace paysim
