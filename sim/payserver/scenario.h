#pragma once
// Scenario files of the simulator and the matching of rules against requests.
//
// A scenario file is an INI text (';' or '#' comments, values may be double-quoted):
//
//   [server]
//   refuse_connections = no        ; yes: the port is bound but not listening
//   require_client_cert = no       ; yes: TLS clients must show a certificate of the CA
//   users = alice:secret|bob:pw    ; credentials every request must carry; empty: any
//   deny_accounts = 4000300011112220|5105105105105100   ; accounts on the card deny list
//   dupl_repeats = no              ; yes: an upload (standin=yes) whose username and ordernum
//                                  ; came before answers code=DUPL
//
//   [rule big-sale-declined]       ; every section whose name begins with "rule" is one rule;
//   action = sale                  ; rules are tried in file order, the first match answers
//   sub =                          ; the sub-action (admin=, termload=, merchinfo= ... value)
//   when = amount=99.00|ordernum=7 ; pairs the request must hold, separated by '|'
//   act = decline                  ; answer approve decline partial timeout retry dupl
//                                  ; noreply drop text reply (exactly the set pairs)
//   delay_ms = 0                   ; the reply waits this long
//   times = 0                      ; 0: for ever; n: the next n matching requests
//   partial_amount = 5.00          ; act = partial: the authamount (default: half the amount)
//   text = ...                     ; act = text: the reply body; answer: replaces a text reply
//   set.vorex_code = DATA_AMOUNT   ; a pair added to (or replaced in) a key/value reply
//   unset = auth|balance           ; keys removed from a key/value reply
//
// Names of keys and words are matched without regard to case.

#include <string>
#include <string_view>

#include "payserver.h"

namespace paysim {

// The sub-action of a request: the value of the key named by its action (for admin=merchinfo,
// the merchinfo value); empty when none.
std::string sub_action(const Pairs& req);

// The value of `key` in `pairs` (letter case of the key ignored); null when absent.
const std::string* find_pair(const Pairs& pairs, std::string_view key);

// True when `rule` applies to `req` (its `times` not considered).
bool rule_matches(const Rule& rule, const Pairs& req);

bool iequals(std::string_view a, std::string_view b);

}  // namespace paysim
