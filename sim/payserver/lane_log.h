#pragma once
// The request log lines of one lane. The requests and bad frames of a read are noted while it
// is served; their lines are made once its replies have gone, and wait in a batch that is
// written when it is full, log_delay_ms after its first line (the lane's timer), before a
// connection event of the lane, and on demand. Loop thread only.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "answers.h"
#include "kbase/event.h"
#include "request_log.h"

namespace paysim {

class LaneLog {
 public:
  LaneLog(RequestLog* log, int64_t delay_ms) : log_(log), delay_ms_(delay_ms) {}
  ~LaneLog() { stop(); }
  LaneLog(const LaneLog&) = delete;
  LaneLog& operator=(const LaneLog&) = delete;

  // Makes the lane's timer on `el`; false when none could be made (lines are written at once).
  bool start(K_event_loop_t* el);
  // Removes the timer; before its loop is destroyed.
  void stop();

  void note_request(std::shared_ptr<const Request> req, const Reply& reply);
  void note_bad_frame(uint64_t conn_id, const char* reason);
  // After the replies of a read: the lines of what it brought go into the batch.
  void end_read();
  // Writes the batch.
  void write();

 private:
  static void on_timer(K_event_loop_t*, int, K_io_t*, void* arg);

  struct Noted {
    std::shared_ptr<const Request> req;  // null for a frame that was not a request
    ReplyNote note;
    uint64_t conn_id = 0;
    const char* reason = nullptr;
  };

  RequestLog* log_;
  int64_t delay_ms_;
  std::vector<Noted> noted_;
  std::string batch_;  // lines not written yet
  size_t lines_ = 0;
  K_event_timer_t* timer_ = nullptr;
  bool armed_ = false;
};

}  // namespace paysim
