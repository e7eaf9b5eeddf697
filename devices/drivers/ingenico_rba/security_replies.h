#pragma once
// Readers of the replies the security operations and the EMV load act on (80., 81., 61. of the
// E2E identifiers and of the credentials): pure functions over a payload's body, for the flows,
// the tests and the fuzz target.

#include <cstdint>
#include <string>
#include <string_view>

#include "drivers/ingenico_rba/replies.h"

namespace kd::rba {

// An 80. reply: on success the 8 MAC characters and, after a ':', up to 20 KSN characters.
struct MacReply {
  Failure fail;
  std::string mac;
  std::string ksn;
};
KD_INTERNAL MacReply read_mac_generate(std::string_view body);
// An 81. reply checked against `expected`: SUCCESS, MACFAILURE for a MAC that differs (letter
// case aside; the compare takes the same time wherever they differ), or the terminal's failure.
KD_INTERNAL Failure read_mac_verify(std::string_view body, std::string_view expected);
// Whether two MACs are equal, ASCII letter case aside, in time that depends on their lengths
// only.
KD_INTERNAL bool mac_equal(std::string_view a, std::string_view b);

// A 61. reply of variable `group`/`index`: whether the terminal holds `value`. With `exact` the
// value must be all of the field, otherwise the field need only begin with it.
KD_INTERNAL bool variable_holds(std::string_view body, uint64_t group, uint64_t index,
                                std::string_view value, bool exact);

// A 61. reply of variables 14/4, 14/5 and 14/6: the user name, password and (with `secret`)
// an API key's secret, empty when the reply does not name them. False when the reply is not a
// status 2 read.
KD_INTERNAL bool read_credentials(std::string_view body, std::string* username,
                                  std::string* password, std::string* secret = nullptr);

}  // namespace kd::rba
