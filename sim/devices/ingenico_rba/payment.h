#pragma once
// The terminal's card and PIN side: the card read that a 23. or 87. card request asks for (by
// the card script), the EMV kernel's exchanges of a chip card through start, continue and
// complete, the cancel of a running transaction, and PIN and security-code entry.

#include <cstdint>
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
  // True while the card read last is the debit card (its customer chooses debit).
  bool debit_card() const { return card_ == "debit"; }

 private:
  enum class Phase { kIdle, kStarted, kPaymentType, kOnline };
  static void on_later(K_event_loop_t* el, int type, K_io_t* io, void* arg);
  static void on_late_card(K_event_loop_t* el, int type, K_io_t* io, void* arg);
  // Sends `payload` a little later, behind the ACK of the message it follows.
  void later(const std::string& payload);
  // The answer to a 23. or 87. card request (`text`, its whole payload).
  void card_request(const std::string& text);
  void send(const std::string& payload);

  Terminal* terminal_;
  K_event_timer_t* later_timer_ = nullptr;
  std::vector<std::string> later_;
  K_event_timer_t* late_card_timer_ = nullptr;
  std::string late_id_;  // the request a late card answers
  std::string card_;     // the card of the running card request
  int64_t amount_ = -1;  // cents of the last amount the host set; -1: none
  Phase phase_ = Phase::kIdle;
  bool emv_ = false;
};

}  // namespace rbasim
