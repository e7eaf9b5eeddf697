#pragma once
// Card data as the simulator sees it: the account of a request, its card type from the
// simulator's own BIN table (the one it serves as termload=binranges), and masking for logs.

#include <string>
#include <string_view>

#include "payserver.h"

namespace paysim {

struct CardData {
  std::string account;       // digits; empty when none could be read
  std::string service_code;  // 3 digits from a track; empty when none
};

// The card of a request: "account", else "trackdata" (track 1 or track 2), else the same keys
// decrypted from e_account / e_trackdata.
CardData request_card(const Pairs& req, const std::map<std::string, std::string>& decrypted);
// The track 2 of a reader card (Options::reader_cards) the request's e_id names, as its decrypted
// e_trackdata, when it carries no account, track data or decrypted track of its own.
void read_reader_card(const std::map<std::string, std::string>& reader_cards, Request* req);

// The card type name of an account ("VISA", "MC", "AMEX", "DISC", "GIFT"), or "UNKNOWN".
std::string card_type_of(std::string_view account);

// The BIN range text served for termload=binranges, built from the same table.
std::string binranges_text();

// At most the first six and the last four digits; the rest as '*'.
std::string mask_account(std::string_view account);

// A request value as the request log writes it: shown for harmless keys, masked for the
// account, and otherwise hidden as "<hidden N>" (its length only).
std::string log_value(std::string_view key, std::string_view value);
// Which of the three log_value does.
enum class LogShown { kClear, kMasked, kHidden };
LogShown log_shown(std::string_view key, std::string_view value);

}  // namespace paysim
