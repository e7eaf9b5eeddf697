/*
 * Stores requests in per-lane shares and merges them for readers. add() numbers and stores a
 * request, then raises the total that wait() watches; drop_old() later trims the same share.
 * Readers lock the shares one after another, so a result that spans lanes is not a picture of a
 * single moment.
 */
#include "request_records.h"

#include <algorithm>
#include <chrono>

namespace paysim {
namespace {

std::string lowercase(std::string s) {
  for (char& ch : s)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return s;
}

}  // namespace

RequestRecords::RequestRecords(size_t shares) {
  for (size_t i = 0; i < shares; ++i) shares_.push_back(std::make_unique<Share>());
}

void RequestRecords::add(size_t share, std::shared_ptr<const Request> req,
                         const std::string& action) {
  Share& s = *shares_[share];
  uint64_t seq = next_seq_.fetch_add(1, std::memory_order_relaxed);
  {
    std::scoped_lock lock(s.mu);
    ++s.per_action[lowercase(action)];
    s.recent.push_back(Record{seq, std::move(req)});
  }
  // Sequentially consistent with the waiter's count and check: either the waiter sees the new
  // total or this lane sees the waiter.
  total_.fetch_add(1);
  // Taking wait_mu_ for a moment lets a waiter that has just found the total too low reach its
  // sleep, so the notify is not lost.
  if (waiters_.load() > 0) {
    { std::scoped_lock lock(wait_mu_); }
    cv_.notify_all();
  }
}

void RequestRecords::drop_old(size_t share) {
  Share& s = *shares_[share];
  {
    std::scoped_lock lock(s.mu);
    while (s.recent.size() > kKept) {
      s.dropped.push_back(std::move(s.recent.front().req));
      s.recent.pop_front();
    }
  }
  s.dropped.clear();
}

uint64_t RequestRecords::seen(const std::string& action) const {
  const std::string key = lowercase(action);
  uint64_t n = 0;
  for (const auto& s : shares_) {
    std::scoped_lock lock(s->mu);
    auto it = s->per_action.find(key);
    if (it != s->per_action.end()) n += it->second;
  }
  return n;
}

std::vector<Request> RequestRecords::latest() const {
  std::vector<Record> all;
  for (const auto& s : shares_) {
    std::scoped_lock lock(s->mu);
    // Copies pointers only, which keeps the requests alive should a lane drop them before they are
    // copied out below.
    all.insert(all.end(), s->recent.begin(), s->recent.end());
  }
  std::sort(all.begin(), all.end(), [](const Record& a, const Record& b) { return a.seq < b.seq; });
  // Two full shares give 20000 records, of which the oldest 10000 are skipped.
  size_t skip = all.size() > kKept ? all.size() - kKept : 0;
  std::vector<Request> out;
  out.reserve(all.size() - skip);
  for (size_t i = skip; i < all.size(); ++i) out.push_back(*all[i].req);
  return out;
}

bool RequestRecords::wait(uint64_t n, int64_t timeout_ms) const {
  std::unique_lock lock(wait_mu_);
  waiters_.fetch_add(1);
  bool ok = cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                         [&] { return total_.load() >= n; });
  waiters_.fetch_sub(1);
  return ok;
}

}  // namespace paysim
