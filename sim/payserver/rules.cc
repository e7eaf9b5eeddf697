/*
 * Picks the rule that answers a request and publishes changes to the rule list. A lane takes its
 * snapshot from View::current() and calls match() on it; set() and change() replace the book's
 * snapshot and raise the version by which views notice. scenario.rules and left run in parallel,
 * so both must grow and empty together.
 */
#include "rules.h"

#include "scenario.h"

namespace paysim {
namespace {

std::shared_ptr<std::atomic<int>> countdown_of(const Rule& r) {
  return r.times > 0 ? std::make_shared<std::atomic<int>>(r.times) : nullptr;
}

// Takes one match off a countdown; false when none was left.
bool take_one(std::atomic<int>& left) {
  int n = left.load(std::memory_order_relaxed);
  // A failed exchange reloads n. With one match left and two lanes, one turns 1 into 0 and still
  // has n at 1; the other reloads 0 and gets false.
  while (n > 0 && !left.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {
  }
  return n > 0;
}

}  // namespace

std::shared_ptr<Rules> Rules::of(const Scenario& s) {
  auto r = std::make_shared<Rules>();
  r->scenario = s;
  for (const Rule& rule : s.rules) r->left.push_back(countdown_of(rule));
  return r;
}

void Rules::add(const Rule& r) {
  scenario.rules.push_back(r);
  left.push_back(countdown_of(r));
}

void Rules::clear() {
  scenario.rules.clear();
  left.clear();
}

const Rule* Rules::match(const Pairs& pairs) const {
  const std::vector<Rule>& list = scenario.rules;
  for (size_t i = 0; i < list.size(); ++i) {
    if (!rule_matches(list[i], pairs)) continue;
    // Tested after the conditions, so that only a matching request uses up a count; a spent rule
    // lets later ones apply.
    if (left[i] && !take_one(*left[i])) continue;
    return &list[i];
  }
  return nullptr;
}

void RuleBook::set(const Scenario& s) { publish(Rules::of(s)); }

void RuleBook::change(const std::function<void(Rules*)>& change) {
  std::scoped_lock lock(mu_);
  // The copy shares the countdowns, so matches already taken stay taken. `change` runs under mu_
  // and must not call back into the book.
  auto next = std::make_shared<Rules>(*rules_);
  change(next.get());
  rules_ = std::move(next);
  version_.fetch_add(1, std::memory_order_release);
}

void RuleBook::publish(std::shared_ptr<const Rules> r) {
  std::scoped_lock lock(mu_);
  rules_ = std::move(r);
  version_.fetch_add(1, std::memory_order_release);
}

bool RuleBook::require_client_cert() const {
  std::scoped_lock lock(mu_);
  return rules_->scenario.require_client_cert;
}

const Rules& RuleBook::View::current() {
  // A view starts at version 0 and the book at 1, so the first call loads a snapshot.
  if (book_->version_.load(std::memory_order_acquire) != version_) {
    std::scoped_lock lock(book_->mu_);
    rules_ = book_->rules_;
    version_ = book_->version_.load(std::memory_order_relaxed);
  }
  return *rules_;
}

}  // namespace paysim
