// The terminal's security answers: MAC generate (80.) and verify (81.).

#include "device.h"

namespace rbasim {
namespace {

// The MAC and key serial number this terminal computes for any data.
constexpr const char* kMac = "A1B2C3D4";
constexpr const char* kMacKsn = "FFFF9876543210E00001";

}  // namespace

bool answer_security(const Facts& f, const std::string& message, std::string* reply) {
  const bool generate = message.rfind("80.", 0) == 0;
  if (!generate && message.rfind("81.", 0) != 0) return false;
  const std::string id = message.substr(0, 3);
  if (f.mac == "fail1") {
    *reply = id + "1";
  } else if (f.mac == "fail9") {
    *reply = id + "9";
  } else {
    *reply = id + "0" + kMac + (generate ? std::string(":") + kMacKsn : std::string());
  }
  return true;
}

}  // namespace rbasim
