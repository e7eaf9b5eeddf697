// The TCPX family's facts.

#include "drivers/tcpx/profile.h"

#include "drivers/tcpx/messages.h"
#include "kbase/ascii.hpp"

namespace kd::tcpx {
namespace {

// Answers questions about a terminal from text alone: it picks a fixed CSV table by kernel
// version, tests a model prefix, maps a key character to a type and reads a serial number. Nothing
// is kept between calls, so order does not matter, and the tables are static text that callers
// must not free.
constexpr const char* kLoasOld =
    "id,termtype,termcaps,addltermcaps,pinbypass\n"
    "8C,22,E028C8,F000F0A001,no\n"
    "4C,22,E0B8C8,F000F0A001,yes\n"
    "1C,22,E0F8C8,F000F0A001,yes\n"
    "13C,25,6008C8,6000F05001,no\n"
    "12C,25,6090C8,6000F05001,no\n"
    "14C,25,60D8C8,6000F05001,no\n";
constexpr const char* kLoasNew =
    "id,termtype,termcaps,addltermcaps,pinbypass\n"
    "10C,22,E028C8,F000F0A001,no\n"
    "7C,22,E0B8C8,F000F0A001,yes\n"
    "1C,22,E0F8C8,F000F0A001,yes\n"
    "3C,25,6008C8,6000F05001,no\n"
    "5C,25,6098C8,6000F05001,no\n"
    "15C,25,60D8C8,6000F05001,no\n";

// The placeholder serial of a terminal that misses a component.
constexpr std::string_view kDisconnectedSerial = "Ingenico00000000";
// The long serial form: 15 characters, " 000000" at offset 6, two digits after it.
constexpr std::string_view kLongSerialMiddle = " 000000";
constexpr size_t kLongSerialSize = 15;

}  // namespace

const char* loas_csv(std::string_view vega_version) {
  // "5.9" sorts below "5.26" and gets the older table; "5.26" itself is not less and gets the
  // newer one.
  const bool older = vega_version.empty() || version_less(vega_version, kLoasNewKernel);
  return older ? kLoasOld : kLoasNew;
}

bool is_hybrid_model(std::string_view model) {
  return model.size() >= kHybridModelPrefix.size() &&
         k::iequals(model.substr(0, kHybridModelPrefix.size()), kHybridModelPrefix);
}

KeyType key_type_of(char c) {
  switch (c) {
    case 'M':
      return KeyType::kMasterSession;
    case 'S':
      return KeyType::kSession;
    case '2':
    case '3':
      return KeyType::kTripleLayer;
    case 'U':
      return KeyType::kDukpt;
    default:
      return KeyType::kUnknown;
  }
}

SerialForm read_serial(std::string_view raw, std::string* out) {
  const size_t first = raw.find_first_not_of(' ');
  const std::string_view s = first == std::string_view::npos
                                 ? std::string_view()
                                 : raw.substr(first, raw.find_last_not_of(' ') - first + 1);
  *out = std::string(s);
  // Outer blanks are gone by now, so a blank found here lies inside the serial. "123456 00000078"
  // becomes "78123456": the last two characters move to the front. On kBadFormat `*out` keeps the
  // trimmed text.
  if (s.find(' ') != std::string_view::npos) {
    if (s.size() != kLongSerialSize || s.substr(6, kLongSerialMiddle.size()) != kLongSerialMiddle) {
      return SerialForm::kBadFormat;
    }
    *out = std::string(s.substr(13, 2)) + std::string(s.substr(0, 6));
    return SerialForm::kNormalised;
  }
  // An all-blank answer also gets this far and returns kPlain with an empty `*out`.
  if (k::iequals(s, kDisconnectedSerial)) return SerialForm::kDisconnected;
  return SerialForm::kPlain;
}

}  // namespace kd::tcpx
