#pragma once
// The requests received, kept for the accessors, and their counts. Each lane keeps a share of
// its own: the latest kKept of its requests (and those of the current read until its replies
// have gone), so that the latest kKept of all are among the shares. A share is written by its
// lane only; any thread reads.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "payserver.h"

namespace paysim {

class RequestRecords {
 public:
  static constexpr size_t kKept = 10000;

  explicit RequestRecords(size_t shares);

  // On the share's lane: keeps the request and counts it under `action` (letter case
  // ignored); wakes wait().
  void add(size_t share, std::shared_ptr<const Request> req, const std::string& action);
  // On the share's lane: lets go of the records beyond the kept ones. After the replies: the
  // oldest records are cold in memory, and freeing them is slow.
  void drop_old(size_t share);

  uint64_t total() const { return total_.load(); }
  uint64_t seen(const std::string& action) const;  // letter case ignored
  // The latest kKept requests, in the order they arrived.
  std::vector<Request> latest() const;
  // Waits (up to timeout_ms of real time) until at least n requests have arrived.
  bool wait(uint64_t n, int64_t timeout_ms) const;

 private:
  struct Record {
    uint64_t seq;
    std::shared_ptr<const Request> req;
  };
  struct Share {
    mutable std::mutex mu;
    std::deque<Record> recent;                   // GUARDED_BY(mu)
    std::map<std::string, uint64_t> per_action;  // GUARDED_BY(mu); lower-case action
    std::vector<std::shared_ptr<const Request>> dropped;  // lane only: freed without the lock
  };

  std::vector<std::unique_ptr<Share>> shares_;
  std::atomic<uint64_t> next_seq_{0};
  std::atomic<uint64_t> total_{0};
  // wait(): the lanes take wait_mu_ only while someone waits.
  mutable std::atomic<int> waiters_{0};
  mutable std::mutex wait_mu_;
  mutable std::condition_variable cv_;
};

}  // namespace paysim
