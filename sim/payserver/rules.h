#pragma once
// The scenario the lanes answer from. A change publishes a new snapshot, never changed
// afterwards, so that a lane reads its snapshot without a lock; only the countdowns of rules
// with `times` change, atomically.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "payserver.h"

namespace paysim {

struct Rules {
  Scenario scenario;
  // Per rule: the matches it has left, or null for a rule that applies for ever. Shared with
  // the snapshots made by later changes that keep the rule.
  std::vector<std::shared_ptr<std::atomic<int>>> left;

  static std::shared_ptr<Rules> of(const Scenario& s);
  void add(const Rule& r);
  void clear();
  // The first rule that matches `pairs` and has matches left (taking one); null when none.
  const Rule* match(const Pairs& pairs) const;
};

// The current snapshot. Thread-safe.
class RuleBook {
 public:
  explicit RuleBook(const Scenario& s) : rules_(Rules::of(s)) {}

  void set(const Scenario& s);
  // Publishes a snapshot made from the current one by `change`.
  void change(const std::function<void(Rules*)>& change);
  bool require_client_cert() const;

  // One lane's copy of the snapshot, taken again only after a change.
  class View {
   public:
    explicit View(const RuleBook* book) : book_(book) {}
    const Rules& current();

   private:
    const RuleBook* book_;
    std::shared_ptr<const Rules> rules_;
    uint64_t version_ = 0;
  };

 private:
  void publish(std::shared_ptr<const Rules> r);

  mutable std::mutex mu_;
  std::shared_ptr<const Rules> rules_;  // GUARDED_BY(mu_)
  std::atomic<uint64_t> version_{1};
};

}  // namespace paysim
