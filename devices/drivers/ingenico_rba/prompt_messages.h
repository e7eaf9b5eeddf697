#pragma once
// The customer prompts, the keyed entry and the signature reads as payloads: pure builders of the
// requests and readers of the replies' bodies (what follows the id and full stop), for the flows,
// the tests and the fuzz target. A failure carries the result code and the "error" text the flow
// reports; no failure text holds card data.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/ingenico_rba/card_data.h"
#include "drivers/ingenico_rba/replies.h"

namespace kd::rba {

constexpr char kEsc = 0x1B;

// ---- Card, PIN and entry requests ----

// The card request: "87." on an On-Guard terminal (`onguard`), else "23."; the prompt text, the
// card form, and the entry modes (M swipe, C tap, S insert, H keyed).
KD_INTERNAL std::string card_request(bool onguard, std::string_view text, std::string_view modes);
// The entry modes of KD_interface_t bits: M for the stripe, C contactless, S contact.
KD_INTERNAL std::string card_modes(uint64_t interfaces);
// The entry prompts "21." of the security code (three or four digits), the ZIP code (five to
// nine) and the PIN without encryption (one to twenty).
KD_INTERNAL std::string cvv_entry_request();
KD_INTERNAL std::string zip_entry_request();
KD_INTERNAL std::string pin_entry_request();
// The PIN request "31.": D (DUKPT) or M (master session), the account and the PIN form.
KD_INTERNAL std::string pin_request(bool dukpt, std::string_view account);
// The keyed entry's prompt configuration: 0007/0029 and the prompt value.
KD_INTERNAL std::string keyed_prompt_config_request(uint32_t value);

// ---- Signature ----

// "20." and the prompt: the signature capture.
KD_INTERNAL std::string signature_request(std::string_view prompt);
// The read of the signature's block count (variable 712).
KD_INTERNAL std::string signature_count_request();
// The read of signature block `n` (0 the first).
KD_INTERNAL std::string signature_block_request(uint64_t n);

// ---- Card class ----

// The classes that can be offered (KD_cardclass_t bits): without a PIN pad no debit or EBT; a
// terminal of fewer than two buttons (or with two and neither credit nor debit), and the
// `credit_only` model, offer credit alone.
KD_INTERNAL uint32_t offered_card_classes(uint32_t classes, bool has_pin, uint32_t buttons,
                                          bool credit_only);
// The labels of debit, credit, gift, EBT cash and EBT food, in the device's language.
struct CardClassLabels {
  std::string debit, credit, gift, ebtcb, ebtfs;
};
// "24.HVCSEL.K3Z" and the buttons a to e that the terminal has.
KD_INTERNAL std::string cardclass_request(uint32_t classes, uint32_t buttons,
                                          const CardClassLabels& labels);

// ---- Confirm ----

// "24.HVAMTV.K3Z" with the question; `buttons` adds the yes and no button fields.
KD_INTERNAL std::string confirm_request(std::string_view text, bool buttons);
// The writes of a confirm's long message to variable 104: one per line (`line_per_write`), else
// one of all its lines, their line feeds kept. Each line is made safe.
KD_INTERNAL std::vector<std::string> long_message_writes(std::string_view text,
                                                         bool line_per_write);

// ---- Input ----

// The entry request of a KD_inputtype_t; email is the alphanumeric 27. request.
KD_INTERNAL std::string input_request(uint32_t type);

// ---- Select amount ----

// Appends one choice button: shown for a value that is not negative, labelled with the value
// (at most 999) as a percent for a tip (`amount_type` 1), else as whole dollars.
KD_INTERNAL void format_button(std::string* buf, uint32_t amount_type, const char* button,
                               int64_t value);
struct AmountLabels {
  std::string question;  // "ADD A TIP" or "CASHBACK AMOUNT"
  std::string no, other;
};
struct AmountPrompt {
  uint32_t amount_type;
  std::vector<uint64_t> amounts;
  bool allow_other;
  bool no_button;          // the terminal has five buttons
  bool type_amount_line;   // the model shows the transaction on line 0
  std::string type_amount; // that line's text
};
KD_INTERNAL std::string select_amount_request(const AmountPrompt& p, const AmountLabels& labels);
// The other-amount entry of a tip (cents) or cashback (whole units).
KD_INTERNAL std::string other_amount_request(uint32_t amount_type);

// ---- Select list ----

KD_INTERNAL std::string select_list_request(std::string_view title,
                                            const std::vector<std::string>& items);

// ---- Replies ----

// The status digit and the selection byte of a 24. reply; `status_text` formats a status other
// than 0.
KD_INTERNAL bool read_selection(std::string_view body, const char* status_text, char* selection,
                                Failure* fail);
// The card class a selection stands for ("B" is gift when credit was not offered).
KD_INTERNAL bool cardclass_of(char selection, uint32_t offered, uint32_t* value, Failure* fail);
KD_INTERNAL bool confirmed_of(char selection, bool* yes, Failure* fail);
// The list index (0-2) of an amount choice, or -1 for the other button.
KD_INTERNAL bool amount_choice_of(char selection, int* index, Failure* fail);
// The entered text of a 21. or 27. reply ('0' and the text; '1' the customer cancelled).
KD_INTERNAL bool read_entry(std::string_view body, std::string* text, Failure* fail);
// An entered amount: empty counts as 0.
KD_INTERNAL bool read_amount(std::string_view text, uint64_t* value, Failure* fail);
// The 0-based index of a 35. reply.
KD_INTERNAL bool read_list_choice(std::string_view body, uint64_t* index, Failure* fail);

// ---- Keyed entry ----

// The keyed-entry prompt value of terminal variable 7/29 for an encryption kind and the checks
// (KD_keyedverify_t).
KD_INTERNAL uint32_t keyed_prompt_value(uint32_t encryption, uint32_t verify);
// A 23. or 87. reply of a keyed entry into `keys`, by the encryption kind.
KD_INTERNAL bool read_keyed_account(std::string_view body, uint32_t encryption, uint32_t verify,
                                    ResultKeys* keys, Failure* fail);
// A security code or ZIP code entry's 21. reply.
enum class KeyedCode { kCvv, kZip };
KD_INTERNAL bool read_keyed_code(std::string_view body, KeyedCode code, std::string* value,
                                 Failure* fail);

// ---- Signature ----

// The 20. reply of the signature prompt.
KD_INTERNAL Failure signature_status(std::string_view body);
// The block count of a 29. reply of variable 712; false when it cannot be read or is 0.
KD_INTERNAL bool read_block_count(std::string_view body, uint64_t* count);
// A 29. reply to a block read: kData with the bytes of block `n`, kOther for another block's
// reply, kNone when the terminal has no such variable (status 6), kFailed otherwise.
enum class BlockReply { kData, kOther, kNone, kFailed };
KD_INTERNAL BlockReply read_block(std::string_view body, uint64_t n, std::string_view* bytes,
                                  Failure* fail);

}  // namespace kd::rba
