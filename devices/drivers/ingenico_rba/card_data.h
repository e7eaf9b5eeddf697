#pragma once
// Readers of the card data a terminal reports, in clear or under its encryption scheme: pure
// functions (no device, no I/O) that write result keys ("trackdata", "account", "expdate",
// "cardholdername", "e_trackdata", "e_account", "e_id") into a map the flow copies into the
// operation's result. On failure they return false with the text in `*err` and leave the keys
// written so far; "e_trackdata", "e_account" and "e_id" are only ever written together.
//
// Lengths the device writes are clamped to the data left; a fixed-size read past the end fails
// with that step's text. No text written to `*err` holds card data.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "kdevices/kd_enums.h"
#include "drivers/ingenico_rba/profile.h"

namespace kd::rba {

using ResultKeys = std::map<std::string, std::string>;

// The driver's encryption kinds (the `encryption` of the private record).
enum EncryptionKind : uint32_t {
  kEncUnsupported = 0,
  kEncNone = 1,
  kEncVeilstrand = 2,
  kEncTransArmor = 3,
  kEncOnGuard = 4,
  kEncDukpt = 5,
  kEncOnGuardSde = 6,  // On-Guard SDE: the TDES DUKPT layouts
};

// Track 1 + track 2 + "|" + block, empty parts left out; "" when both tracks or the block are
// empty.
KD_INTERNAL std::string join_masked(std::string_view track1, std::string_view track2,
                                    std::string_view block);
// "cardholdername" = the text between the first two '^' of `track1`, when there is such text.
KD_INTERNAL void extract_cardholdername(std::string_view track1, ResultKeys* keys);

// The Veilstrand, TransArmor and TDES DUKPT (On-Guard SDE too) layouts of the encrypted-data
// field; `ff1e` and `ff1f` are the masked track 1 and track 2 (either may be empty).
KD_INTERNAL bool parse_enc(uint32_t encryption, std::string_view data, std::string_view ff1e,
                           std::string_view ff1f, ResultKeys* keys, std::string* err);
// The On-Guard layouts: `full` for swipe and chip data (track keys), else keyed data (account
// keys). `verify_exp` says that the keyed entry asked for the expiry.
KD_INTERNAL bool parse_enc_onguard(std::string_view data, bool full, bool verify_exp,
                                   ResultKeys* keys, std::string* err);
// A clear keyed account: [anything FS] account '=' YYMM (the expiry only with `verify_exp`).
KD_INTERNAL bool parse_clear_keyed(std::string_view data, bool verify_exp, ResultKeys* keys,
                                   std::string* err);
// Clear track text: track 1 when it holds '^', else track 2 when it holds '='.
KD_INTERNAL bool parse_clear_swipe(std::string_view data, ResultKeys* keys, std::string* err);

// ---- The card-read reply (23. or 87.) ----

// What the exit type and entry mode of a card-read reply say. `mode` is 0 when the reply has no
// second character.
struct CardReply {
  char exit = 0;
  char mode = 0;
  bool icc = false;         // chip or contactless EMV read ("icc" = "yes", EMV in progress)
  bool rfid = false;        // contactless read
  bool emv_cless = false;   // contactless EMV
  bool quick_chip = false;
  bool has_card_data = false;  // the rest holds card data to parse (with encryption not 1 for EMV)
  std::string_view rest;       // what follows the entry mode
};
struct CardFailure {
  KD_result_t code = KD_RESULT_SUCCESS;
  std::string text;
};
// Reads the exit type and entry mode of a reply body; false with DEVICE_ERROR "Could not parse
// card entry response" when the body is empty.
KD_INTERNAL bool read_card_reply(std::string_view body, uint32_t encryption, CardReply* out,
                                 CardFailure* fail);
// The outcome of the exit type: SUCCESS for "0" with a known entry mode; for "1" and "I" the
// read failure (BADREAD, FAILURE_CLESS or FAILURE_ICC, `icc` already set for "I"); otherwise the
// exit type's code and text.
KD_INTERNAL CardFailure card_exit_result(const CardReply& reply);
// The card data of a good read, by encryption kind: clear tracks, the On-Guard block, or
// track 1, FS, track 2, FS, encrypted block for the other schemes.
KD_INTERNAL bool read_card_data(uint32_t encryption, std::string_view rest, ResultKeys* keys,
                                CardFailure* fail);

}  // namespace kd::rba
