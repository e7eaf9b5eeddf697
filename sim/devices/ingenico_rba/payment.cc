// The simulated terminal's card and PIN side.

#include "payment.h"

#include <algorithm>

#include "device.h"

namespace rbasim {
namespace {

// The kernel's own messages that follow an acknowledged request go out this long after it: a
// host drops what is pending when an operation ends, and a host that waits for an ACK drops
// what came with it.
constexpr int64_t kLaterMs = 100;

// The cards expire in 2049: standin refuses an expired card.
const char* const kTrack1 = "B4111111111111111^TEST/CARD^4912101";
const char* const kTrack2 = "4111111111111111=4912101";
const char* const kDebitTrack1 = "B5413330089020011^TEST/DEBIT^4912101";
const char* const kDebitTrack2 = "5413330089020011=4912101";
// A late card is read this long after the card prompt: long enough for a status request.
constexpr int64_t kLateCardMs = 2000;
const char* const kPinBlock = "1234567890ABCDEF";
const char* const kKsn = "FFFF9876543210E00001";

// Tag items of the kernel's data messages, joined by FS.
const char* const kTrack2Tags[] = {"T4F:07:hA0000000031010",
                                   "T5A:08:h4111111111111111",
                                   "T57:12:h4111111111111111D4912101",
                                   "T5F20:09:aTEST/CARD",
                                   "T82:02:h1C00",
                                   "T9F02:06:h000000001234"};
const char* const kAuthTags[] = {"T95:05:h0000008000", "T9F26:08:h0123456789ABCDEF",
                                 "T9F27:01:h80"};
const char* const kFinalTags[] = {"T8A:02:h3030", "T9F26:08:hFEDCBA9876543210",
                                  "T9F27:01:h40"};
// The final data of a card that declines what the host approved: an AAC, and the kernel's
// "declined by card" outcome.
const char* const kDeclinedTags[] = {"T8A:02:h3030", "T9F26:08:hFEDCBA9876543210", "T9F27:01:h00",
                                     "D1003:01:aD"};

// The card an amount's cents choose; any other amount reads the swiped credit card.
struct AmountCard {
  int cents;
  const char* card;
};
constexpr AmountCard kAmountCards[] = {
    {1, "chip"}, {2, "cless"}, {3, "debit"}, {4, "chipdecline"}, {7, ""}, {8, "late"},
};

// The cents of the first "$D.CC" of a card prompt; -1 when it shows no amount.
int prompt_cents(const std::string& text) {
  const size_t dollar = text.find('$');
  if (dollar == std::string::npos) return -1;
  size_t at = dollar + 1;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
  if (at + 2 >= text.size() || text[at] != '.') return -1;
  const char a = text[at + 1], b = text[at + 2];
  if (a < '0' || a > '9' || b < '0' || b > '9') return -1;
  return (a - '0') * 10 + (b - '0');
}

// The card of a card request: by the amount its prompt shows, else by the last amount the host
// set (13.); the swiped card when neither chooses another.
std::string card_for_amount(const std::string& prompt, int64_t amount) {
  int cents = prompt_cents(prompt);
  if (cents < 0 && amount >= 0) cents = static_cast<int>(amount % 100);
  for (const AmountCard& c : kAmountCards)
    if (c.cents == cents) return c.card;
  return "swipe";
}

template <size_t N>
std::string tags(const char* const (&items)[N]) {
  std::string out;
  for (const char* item : items) {
    if (!out.empty()) out += kFs;
    out += item;
  }
  return out;
}

// The card's own tag items with the extra ones of the facts (',' between them).
std::string card_items(const Facts& f) {
  std::string out = tags(kTrack2Tags);
  size_t at = 0;
  while (at < f.card_tags.size()) {
    const size_t end = std::min(f.card_tags.find(',', at), f.card_tags.size());
    if (end > at) out.append(1, kFs).append(f.card_tags, at, end - at);
    at = end + 1;
  }
  return out;
}

// A data message of the kernel: "33." sub type ".0000" FS tags (the tags at offset 8 of the
// body).
std::string data_message(const char* sub, const std::string& items) {
  return std::string("33.") + sub + ".0000" + kFs + items;
}

// The kernel's status: status 00, the card flag at offset 10 and the step letter at offset 37
// of the body.
std::string status_message(char step) {
  std::string body = "01.00";
  body.append(32, '0');
  body[10] = 'I';
  body += step;
  return "33." + body;
}

// The card status: "R" (removed) at offset 6 of the body.
const char* const kCardRemoved = "09.000000R";

bool starts(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

Payment::Payment(Terminal* terminal, K_event_loop_t* el) : terminal_(terminal) {
  later_timer_ = K_event_timer_add(el, &Payment::on_later, this);
  K_event_timer_set_firecount(later_timer_, 1);
  late_card_timer_ = K_event_timer_add(el, &Payment::on_late_card, this);
  K_event_timer_set_firecount(late_card_timer_, 1);
}

Payment::~Payment() {
  K_event_timer_remove(later_timer_);
  K_event_timer_remove(late_card_timer_);
}

void Payment::send(const std::string& payload) { terminal_->send(payload); }

void Payment::later(const std::string& payload) {
  later_.push_back(payload);
  K_event_timer_start(later_timer_, kLaterMs);
}

void Payment::on_later(K_event_loop_t*, int, K_io_t*, void* arg) {
  auto* p = static_cast<Payment*>(arg);
  std::vector<std::string> due;
  due.swap(p->later_);
  for (const std::string& payload : due) p->send(payload);
}

void Payment::on_late_card(K_event_loop_t*, int, K_io_t*, void* arg) {
  auto* p = static_cast<Payment*>(arg);
  p->send(p->late_id_ + "0M" + kTrack1 + kFs + kTrack2);
}

void Payment::card_request(const std::string& text) {
  const std::string id = text.substr(0, 3);
  card_ = terminal_->facts().card;
  if (card_ == "amount") card_ = card_for_amount(text, amount_);
  const std::string& card = card_;
  const std::string tracks = std::string(kTrack1) + kFs + kTrack2;
  if (card == "swipe") {
    send(id + "0M" + tracks);
  } else if (card == "debit") {
    send(id + "0M" + kDebitTrack1 + kFs + kDebitTrack2);
  } else if (card == "late") {
    late_id_ = id;
    K_event_timer_start(late_card_timer_, kLateCardMs);
  } else if (card == "cless") {
    // A contactless EMV card: the kernel runs at once and asks to go online.
    emv_ = true;
    send(id + "0E" + tracks);
    later(data_message("02", card_items(terminal_->facts())));
    later(data_message("03", card_items(terminal_->facts()) + kFs + tags(kAuthTags)));
  } else if (card == "chip" || card == "chipdecline") {
    emv_ = true;
    phase_ = Phase::kIdle;
    send(id + "0S");
  } else if (card == "chipfail") {
    send(id + "1S");
  } else if (starts(card, "exit=")) {
    send(id + card.substr(5));
  }
  // No card script: no card is presented.
}

bool Payment::answer(const std::string& text) {
  const Facts& f = terminal_->facts();
  if (starts(text, "23.") || starts(text, "87.")) {
    card_request(text);
    return true;
  }
  // A reset ends the card prompt that a late card would answer.
  if (starts(text, "00.")) K_event_timer_stop(late_card_timer_);
  if (starts(text, "33.00.")) {
    phase_ = Phase::kStarted;
    send("33.00.00");
    send(data_message("02", card_items(terminal_->facts())));
    const std::string& step = f.continue_step;
    if (step.size() == 1) later(status_message(step[0]));
    return true;
  }
  if (starts(text, "33.08.")) {
    send("33.08.00");
    return true;
  }
  if (starts(text, "33.09.")) {
    send("33.09.00");
    const char action = text.size() > 11 ? text[11] : '\0';
    if (action == 'J' || action == 'A') {
      send(data_message("05", card_ == "chipdecline" ? tags(kDeclinedTags) : tags(kFinalTags)));
      send(kCardRemoved);
      emv_ = false;
    }
    return true;
  }
  if (starts(text, "33.04.")) {
    send(status_message('U'));
    return true;
  }
  if (starts(text, "04.")) {
    phase_ = Phase::kPaymentType;
    send("04.0");
    return true;
  }
  if (starts(text, "13.")) {
    const std::string digits = text.substr(3);
    if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos &&
        digits.size() < 16)
      amount_ = std::stoll(digits);
    if (emv_ && phase_ == Phase::kPaymentType) {
      phase_ = Phase::kOnline;
      later(data_message("03", card_items(terminal_->facts()) + kFs + tags(kAuthTags)));
    }
    return true;
  }
  if ((text == "15.6" || text == "00.00") && emv_) {
    emv_ = false;
    send(kCardRemoved);
    return true;
  }
  if (starts(text, "31.")) {
    const bool dukpt = text.size() > 3 && text[3] == 'D';
    if (f.pin == "ok") {
      send(std::string("31.0") + kPinBlock + (dukpt ? kKsn : ""));
    } else if (f.pin == "cancel") {
      send("31.1");
    } else if (f.pin == "nokey") {
      send("31.3");
    } else if (f.pin == "mismatch") {
      send("31.7");
    }
    return true;
  }
  if (starts(text, "21.")) {
    send("21.0" + f.seccode);
    return true;
  }
  return false;
}

}  // namespace rbasim
