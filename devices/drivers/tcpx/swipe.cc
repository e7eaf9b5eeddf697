// The card entry's pure readers: swipe data, insert status, the entry prompt and the fallback
// mark.

#include "drivers/tcpx/swipe.h"

#include <cstdio>

namespace kd::tcpx {
namespace {

// Builds a failed answer. Its trackdata stays empty, so a failure never carries part of a track.
EntryRead failed(KD_result_t code, std::string text) {
  EntryRead r;
  r.code = code;
  r.error = std::move(text);
  return r;
}

// Null means an unknown status, and read_swipe then puts the number itself into its text.
const char* msr_reason(uint8_t status) {
  switch (status) {
    case 1:
      return "parity error";
    case 2:
      return "LRC error";
    case 3:
      return "unknown first character";
    case 4:
      return "end of track not found";
    case 250:
      return "no MSR reader on device";
    default:
      return nullptr;
  }
}

// The reason is null only in the SUCCESS rows, where read_insert returns before using it. A new
// failure row needs a text, as it is appended to a string.
struct InsertRow {
  uint8_t status;
  KD_result_t code;  // SUCCESS: the card is in
  const char* reason;
};

// clang-format off
constexpr InsertRow kInsertRows[] = {
  {'0', KD_RESULT_SUCCESS, nullptr},
  {'5', KD_RESULT_SUCCESS, nullptr},
  {'7', KD_RESULT_SUCCESS, nullptr},
  {'1', KD_RESULT_CARDREMOVED, "smart card removed"},
  {'2', KD_RESULT_FAILURE_ICC, "write or comparison error"},
  {'3', KD_RESULT_FAILURE_ICC, "electrical problem"},
  {'4', KD_RESULT_FAILURE_ICC, "communications error"},
  {'6', KD_RESULT_FAILURE_ICC, "unknown character format"},
  {'8', KD_RESULT_FAILURE_ICC, "mute chip (no communication from card)"},
  {'G', KD_RESULT_FAILURE_ICC, "problem during power on"},
  {'H', KD_RESULT_FAILURE_ICC, "physical problem with ICC interface"},
  {0x04, KD_RESULT_CHIPINACCESSIBLE, "couldn't access chip"},
};
// clang-format on

}  // namespace

// The data is a length and track 2, then a status, a length and track 1. For example 02 04 01 00
// 01 21 gives track 2 "41" and, with status 0, track 1 "A", so trackdata is "%A?;41?".
EntryRead read_swipe(uint8_t msr_status, std::span<const uint8_t> data) {
  if (msr_status != 0) {
    if (const char* reason = msr_reason(msr_status)) {
      return failed(KD_RESULT_BADREAD, std::string("swipe failed: ") + reason);
    }
    char text[64];
    std::snprintf(text, sizeof text, "swipe failed with unrecognized status code (0x%02X)",
                  msr_status);
    return failed(KD_RESULT_BADREAD, text);
  }
  if (data.size() < 4) {
    return failed(KD_RESULT_DEVICE_ERROR, "payment start failed: invalid swipe response");
  }
  size_t at = 0;
  const size_t l2 = data[at++];
  // The length is compared with what is left, not added to the position. This check has to stand
  // before the loop, which reads without one.
  if (data.size() - at < l2) {
    return failed(KD_RESULT_DEVICE_ERROR,
                  "payment start failed: track2 data truncated in swipe response");
  }
  std::string track2;
  // The low four bits select a character from '0' on: 0x04 gives '4' and 0x0D gives the separator
  // '='.
  for (size_t i = 0; i < l2; ++i) track2 += static_cast<char>((data[at++] & 0x0F) + 0x30);
  uint8_t s1 = 0;
  size_t l1 = 0;
  // With fewer than two bytes left there is no track 1, and its length stays 0.
  if (data.size() - at > 1) {
    s1 = data[at++];
    l1 = data[at++];
  }
  if (data.size() - at < l1) {
    return failed(KD_RESULT_DEVICE_ERROR,
                  "payment start failed: track1 data truncated in swipe response");
  }
  std::string track1;
  // The low six bits select a character from the space on: 0x21 gives 'A' and 0x3E gives '^'.
  for (size_t i = 0; i < l1; ++i) track1 += static_cast<char>((data[at++] & 0x3F) + 0x20);
  EntryRead r;
  // Track 1 is dropped when its status is not 0, though its length was still checked. If both
  // tracks are missing, the answer is SUCCESS with empty trackdata.
  if (l1 > 0 && s1 == 0) r.trackdata = "%" + track1 + "?";
  if (l2 > 0) r.trackdata += ";" + track2 + "?";
  return r;
}

EntryRead read_insert(uint8_t status, std::span<const uint8_t> data) {
  // When the second byte is missing, 0xFF is used; no row has it, so the answer ends as an unknown
  // error.
  if (status == 0) status = data.size() >= 2 ? data[1] : 0xFF;
  for (const InsertRow& row : kInsertRows) {
    if (row.status != status) continue;
    if (row.code == KD_RESULT_SUCCESS) return {};
    return failed(row.code, std::string("card insert failed: ") + row.reason);
  }
  char text[64];
  std::snprintf(text, sizeof text, "card insert failed with unknown error code (0x%02X)", status);
  return failed(KD_RESULT_FAILURE_ICC, text);
}

int entry_prompt_message(uint32_t interfaces) {
  // clang-format off
  constexpr int kByBits[8] = {
    /* 0 */ 109, /* MSR */ 114, /* contact */ 113, /* MSR, contact */ 111,
    /* contactless */ 115, /* MSR, contactless */ 112, /* contact, contactless */ 110,
    /* all */ 109};
  // clang-format on
  return kByBits[interfaces & 7];
}

bool swiped_chip_card(std::string_view trackdata) {
  size_t sep = trackdata.find('=');
  // Eight characters are needed from the separator on: itself, four of expiry and three of service
  // code. If track 2 has no such part, the second '^' of track 1 is tried.
  if (sep == std::string_view::npos || trackdata.size() - sep < 8) {
    sep = trackdata.find('^');
    if (sep != std::string_view::npos) sep = trackdata.find('^', sep + 1);
    if (sep == std::string_view::npos || trackdata.size() - sep < 8) return false;
  }
  // The expiry fills sep + 1 to sep + 4. In "=2512101" this reads the '1' after 2512, so the card
  // is not a chip card.
  const char first = trackdata[sep + 5];
  return first == '2' || first == '6';
}

}  // namespace kd::tcpx
