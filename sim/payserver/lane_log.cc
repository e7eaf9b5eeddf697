/*
 * Collects notes on requests and bad frames, turns them into text in one batch, and writes it when
 * it is full or its timer fires.
 */
#include "lane_log.h"

namespace paysim {
namespace {

// A batch is written at once when this many lines or bytes wait.
constexpr size_t kBatchLines = 512;
constexpr size_t kBatchBytes = 256 << 10;

}  // namespace

bool LaneLog::start(K_event_loop_t* el) {
  timer_ = K_event_timer_add(el, &LaneLog::on_timer, this);
  if (timer_) K_event_timer_set_firecount(timer_, 1);
  return timer_ != nullptr;
}

void LaneLog::stop() {
  K_event_timer_remove(timer_);
  timer_ = nullptr;
  armed_ = false;
}

void LaneLog::on_timer(K_event_loop_t*, int, K_io_t*, void* arg) {
  auto* self = static_cast<LaneLog*>(arg);
  self->armed_ = false;
  self->write();
}

void LaneLog::note_request(std::shared_ptr<const Request> req, const Reply& reply) {
  Noted& n = noted_.emplace_back();
  n.req = std::move(req);
  // Noted now, because the caller reuses its Reply for the next request.
  note_reply(reply, &n.note);
}

void LaneLog::note_bad_frame(uint64_t conn_id, const char* reason) {
  Noted& n = noted_.emplace_back();
  n.conn_id = conn_id;
  n.reason = reason;
}

void LaneLog::end_read() {
  for (const Noted& n : noted_) {
    if (n.req)
      add_request_line(&batch_, *n.req, n.note);
    else
      add_malformed_line(&batch_, n.conn_id, n.reason);
    ++lines_;
  }
  noted_.clear();
  if (batch_.empty()) return;
  if (lines_ >= kBatchLines || batch_.size() >= kBatchBytes || delay_ms_ <= 0) {
    write();
  } else if (!armed_) {
    // Started only when not already running, so later reads do not push the write back.
    armed_ = timer_ && K_event_timer_start(timer_, delay_ms_);
    if (!armed_) write();
  }
}

// Leaves a running timer alone: it may fire early for the next batch, or find nothing to write.
void LaneLog::write() {
  if (!batch_.empty()) log_->write(batch_);
  batch_.clear();
  lines_ = 0;
}

}  // namespace paysim
