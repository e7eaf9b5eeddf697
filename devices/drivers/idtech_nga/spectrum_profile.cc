// The Spectrum Pro's constant answers and its state keys.

#include "drivers/idtech_nga/spectrum_profile.h"

#include "kdevices/kd_enums.h"

namespace kd::idtech::sp {

// Holds the driver's fixed tables and the two lookups that read them. kKeys pairs each parked
// state key with a name and the clear that removes it, and the slots code walks it to wipe a
// device's state, so a key left out of it would outlive both clears. Only the first three rows are
// kFull: they carry an open EMV transaction from one operation to the next. The lookups pick
// capability bits and a LOA list by the PIN pad's state.
const KeyRow kKeys[] = {
    {kTrantype, "trantype", Clear::kFull},
    {kEmvInProgress, "emv_in_progress", Clear::kFull},
    {kIccData, "icc_data", Clear::kFull},
    {kUploadName, "upload_name", Clear::kOperation},
    {kUploadData, "upload_data", Clear::kOperation},
    {kFwCommand, "fw_command", Clear::kOperation},
    {kFwReplyByte, "fw_reply_byte", Clear::kOperation},
    {kFwBlock, "fw_block", Clear::kOperation},
    {kFwBlockSize, "fw_block_size", Clear::kOperation},
    {kFwAddress, "fw_address", Clear::kOperation},
    {kCardSeated, "card_seated", Clear::kOperation},
    {kCardInserted, "card_inserted", Clear::kOperation},
    {kMsrScheme, "msr_scheme", Clear::kOperation},
    {kMsrFlag, "msr_flag", Clear::kOperation},
    {kAmount, "amount", Clear::kOperation},
    {kInterfaces, "interfaces", Clear::kOperation},
    {kCardTimeoutMs, "card_timeout_ms", Clear::kOperation},
    {kLoadRidIndex, "load_rid_index", Clear::kOperation},
    {kLoadCapkIndex, "load_capk_index", Clear::kOperation},
    {kLoadAidIndex, "load_aid_index", Clear::kOperation},
    {kHostIcc, "host_icc", Clear::kOperation},
    {kNoHostResponse, "no_host_response", Clear::kOperation},
    {kConfirmText, "confirm_text", Clear::kOperation},
    {kInputType, "input_type", Clear::kOperation},
    {kFkeyListening, "fkey_listening", Clear::kOperation},
    {kCardclasses, "cardclasses", Clear::kOperation},
    {kMenuValues, "menu_values", Clear::kOperation},
    {kAmountType, "amount_type", Clear::kOperation},
    {kAmountList, "amount_list", Clear::kOperation},
    {kDisplayLine1, "display_line_1", Clear::kOperation},
    {kDisplayLine1 + 1, "display_line_2", Clear::kOperation},
    {kDisplayLine1 + 2, "display_line_3", Clear::kOperation},
    {kDisplayLine1 + 3, "display_line_4", Clear::kOperation},
    {kDisplayLineIndex, "display_line_index", Clear::kOperation},
    {kMenuEntries, "menu_entries", Clear::kOperation},
    {kMenuSelected, "menu_selected", Clear::kOperation},
    {kMenuFirstShown, "menu_first_shown", Clear::kOperation},
    {kMenuTimeoutMs, "menu_timeout_ms", Clear::kOperation},
    {kBeepMs, "beep_ms", Clear::kOperation},
    {kTripleBeepCount, "triple_beep_count", Clear::kOperation},
};
// Counted here because the header declares kKeys without a size, so sizeof works only beside the
// definition.
const size_t kKeyCount = sizeof(kKeys) / sizeof(kKeys[0]);

namespace {

// Bits 0x1000 and 0x40000 come with the PIN pad; they name no capability of their own.
constexpr uint32_t kReaderCaps =
    KD_CAP_EMV | KD_CAP_MSR | KD_CAP_UPLOAD | KD_CAP_REBOOT | 0x400000;
constexpr uint32_t kPinpadCaps = 0x1000 | 0x2000 | KD_CAP_CONFIRM | KD_CAP_FREEFORM | 0x40000;

// CSV text with a header row and one row per LOA id, each row ended by a newline.
constexpr const char* kLoasPinpad =
    "id,termtype,termcaps,addltermcaps,pinbypass\n1C,22,60F8C8,F000F0A001,no\n"
    "3C,25,60D8C8,6000F05001,no\n4C,25,6008C8,6000F05001,no\n5C,21,6028C8,F000F0A001,no\n";
// The same 4C and 5C rows as in the PIN pad's list; a change to either row belongs in both.
constexpr const char* kLoasReader =
    "id,termtype,termcaps,addltermcaps,pinbypass\n4C,25,6008C8,6000F05001,no\n"
    "5C,21,6028C8,F000F0A001,no\n";

}  // namespace

// Each state adds to the one before it: an unpaired PIN pad brings the display and input bits, and
// only a paired one adds KD_CAP_PIN.
uint32_t capabilities(Pinpad p) noexcept {
  switch (p) {
    case Pinpad::kNone:
      return kReaderCaps;
    case Pinpad::kUnpaired:
      return kReaderCaps | kPinpadCaps;
    case Pinpad::kPaired:
      return kReaderCaps | kPinpadCaps | KD_CAP_PIN;
  }
  // Reached only by a value outside the three enumerators, which gets the smallest set.
  return kReaderCaps;
}

// Pairing plays no part here, only presence. The text is static, so callers must not free it.
const char* loa_list(bool pinpad) noexcept { return pinpad ? kLoasPinpad : kLoasReader; }

}  // namespace kd::idtech::sp
