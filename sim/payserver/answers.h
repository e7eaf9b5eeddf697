#pragma once
// What the simulator answers: the built-in answer of every request it knows, changed by the
// scenario's rule when one matches. Not thread-safe: the server calls it under its lock.

#include <cstdint>
#include <map>
#include <string>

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

  // The reply to `req` under `sc`; `rule` is the matching rule or null.
  Reply answer(const Request& req, const Scenario& sc, const Rule* rule);
  // Adds one line to every KADMIN log buffer that is open.
  void buffer_line(const std::string& line);

 private:
  Reply builtin(const Request& req, const Scenario& sc);
  Reply admin(const Request& req, const Scenario& sc, const std::string& what);
  Reply termload(const Request& req, const std::string& what);
  Reply cardtype(const Request& req);
  Reply setlogging(const Request& req);
  Reply interacmac(const Request& req);
  Reply financial(const Request& req, const std::string& code);
  std::string next_ttid();

  const StandinKey* standin_;
  uint64_t ttid_ = 1000000;
  uint64_t auth_ = 0;
  uint64_t sequence_ = 0;
  std::map<std::string, std::string> buffers_;  // KADMIN user -> buffered log text
};

}  // namespace paysim
