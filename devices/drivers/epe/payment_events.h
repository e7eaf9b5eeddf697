#pragma once
// The EPE payment's pure parts: the variables that start a transaction, the reading of the
// terminal's payment events into result keys, the track text builder and the completion's
// variables. No device, no I/O: what tests and fuzz targets call.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drivers/epe/replies.h"
#include "kbase/hash_dict.h"

#ifndef KD_INTERNAL
#define KD_INTERNAL __attribute__((visibility("default")))
#endif

namespace kd::epe {

// What a transaction start is made of.
struct StartInputs {
  bool has_trantype = false;  // a trantype was stored (0 sends no title)
  uint64_t trantype = 1;
  bool has_amount = false;
  uint64_t amount = 0;  // minor units
  bool quick_remove = false;
  uint64_t placeholder = 0;  // the quick-chip placeholder amount
  std::string title;         // the trantype's display text
  std::string date;          // YYMMDD
  std::string time;          // HHMMSS
  bool pin_key_loaded = false;
  bool has_timeout = false;
  int64_t timeout_ms = 0;
  std::string language;  // lower-case code
  bool keyed = false;
  uint64_t interfaces = 0;  // KD_interface_t bits
};

// The "payment/start" variables in the order the terminal takes them.
KD_INTERNAL Pairs start_variables(const StartInputs& in);

// Track text of `data`: sentinels added when missing; with `mask` the PAN shows its first six
// and last four digits only. Separator 'D' (tag 57) is written as '='. Data under three
// characters adds nothing.
KD_INTERNAL void add_trackdata(std::string* out, std::string_view data, bool mask, char start,
                               char separator, char end);

// What a payment event means for the flow.
enum class EventNext : uint8_t {
  kPoll,     // no outcome yet: poll again
  kExpdate,  // ask for the expiry date
  kCvv,      // ask for the CVV
  kZip,      // ask for the ZIP code
  kRemove,   // wait for the card's removal
  kDone,     // the flow ends well
  kFail,     // the flow fails with `code` and `error`
};

struct EventContext {
  bool keyed = false;
  uint64_t keyed_verify = 0;  // KD_keyedverify_t bits
  bool pin_key_loaded = false;
  char mc_9f53 = 'R';       // the letter of 9F53 added for a Mastercard AID
  std::string e_datafield;  // the encrypted account a keyed CVV is joined to
};

struct EventOutcome {
  EventNext next = EventNext::kPoll;
  int code = 1;  // KD_result_t when kFail
  std::string error;
  Pairs result;            // result keys, in order
  std::string icc;         // hex TLV of the event's tags; empty: none
  std::string language;    // the card's two-letter preference; empty: none
  bool step_seen = false;  // the event named a step
  bool clear_active = false;
  std::vector<std::pair<int, std::string>> logs;  // level, line
};

// The event of a "payment/start" poll: `kvs` the reply's variables, `tags` its TLV set (edited:
// added and removed tags).
KD_INTERNAL EventOutcome start_event(const K_hash_dict_t* kvs, K_hash_dict_t* tags,
                                     const EventContext& ctx);

// The event of a "payment/complete" poll ("response" 0 assumed).
KD_INTERNAL EventOutcome complete_event(const K_hash_dict_t* kvs, const K_hash_dict_t* tags,
                                        bool pin_key_loaded);

// The text of a terminal "Emv.Status" and its result code, by the event's step.
KD_INTERNAL const char* status_message(std::string_view status, std::string_view step,
                                       bool pin_key_loaded, int* code);

// The completion's EMV variables from the host's TLV hex: EQ11, then EQ12 of the 71 and 72
// templates, then every other tag. False with *error when the hex is no TLV.
KD_INTERNAL bool complete_tags(std::string_view host_icc, bool no_host_response, Pairs* tags,
                               std::string* error, std::vector<std::string>* logs);

}  // namespace kd::epe
