#pragma once
// Readers of the PIN entry replies and the builder of the host's answer for the terminal's
// kernel: pure functions (no device, no I/O), for the flows, the tests and the fuzz target.

#include <string>
#include <string_view>

#include "kdevices/kd_enums.h"
#include "drivers/ingenico_rba/profile.h"

namespace kd::rba {

struct PinReply {
  KD_result_t code = KD_RESULT_SUCCESS;
  std::string text;  // the failure text
  std::string pin;   // the PIN block, or the keyed digits of a security code
  std::string ksn;   // DUKPT only, without a leading "FFFF"
};

// A 31. reply body (after "31."): the status digit, then the PIN block and, for DUKPT, the
// 20-character key serial number at its end.
KD_INTERNAL PinReply read_pin_reply(std::string_view body, bool dukpt);
// A 21. reply body of a security-code entry: "0" and 1 to 20 digits (kept as keyed, leading
// zeros too), or "1" (cancelled).
KD_INTERNAL PinReply read_seccode_reply(std::string_view body);

// The tag text of the host's answer (BER-TLV hex) for a 33.04: tags 8A (required), 91, 71 and
// 72. An 8A of "55" goes as "05"; with `no_host_response` the 8A is "Z3" (unable to go online).
// Empty host data gives "" (nothing to add). False with the reason in `*err`.
KD_INTERNAL bool host_response_tags(std::string_view host_icc, bool no_host_response,
                                    std::string* tags, std::string* err);

}  // namespace kd::rba
