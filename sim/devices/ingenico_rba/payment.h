#pragma once
// The terminal's card and PIN side: the card read that a 23. or 87. card request asks for (by
// the card script), the EMV kernel's exchanges of a chip card through start, continue and
// complete, the cancel of a running transaction, and PIN and security-code entry.

#include <string>
#include <vector>

#include "kbase/event.h"

namespace rbasim {

class Terminal;
struct Facts;

class Payment {
 public:
  Payment(Terminal* terminal, K_event_loop_t* el);
  ~Payment();
  Payment(const Payment&) = delete;
  Payment& operator=(const Payment&) = delete;

  // Answers a message of the card or PIN side; false for any other (the terminal answers it).
  bool answer(const std::string& text);

 private:
  enum class Phase { kIdle, kStarted, kPaymentType, kOnline };
  static void on_later(K_event_loop_t* el, int type, K_io_t* io, void* arg);
  // Sends `payload` a little later, behind the ACK of the message it follows.
  void later(const std::string& payload);
  void card_request(const std::string& id);
  void send(const std::string& payload);

  Terminal* terminal_;
  K_event_timer_t* later_timer_ = nullptr;
  std::vector<std::string> later_;
  Phase phase_ = Phase::kIdle;
  bool emv_ = false;
};

}  // namespace rbasim
