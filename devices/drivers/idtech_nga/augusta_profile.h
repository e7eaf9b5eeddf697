#pragma once
// The Augusta family's facts in one table: its models (found in the firmware version text),
// their capabilities and what each one does, the LOA list, and the requests the driver sends.

#include <cstdint>
#include <string_view>

#ifndef KD_INTERNAL
#define KD_INTERNAL __attribute__((visibility("default")))
#endif

namespace kd::idtech {

enum class AugustaModel : uint32_t { kUnknown = 0, kAugusta = 1, kAugustaS = 2, kMiniSmart2 = 4 };

struct AugustaModelRow {
  AugustaModel model;
  const char* marker;   // found in the firmware version text
  uint32_t caps;
  bool led_and_msr;     // drives the ICC bezel LED and configures the MSR output
  bool chip_only;       // no magnetic-stripe head: never swipes, waits for the card first
  bool sets_datetime;
};

inline constexpr uint32_t kAugustaCaps = 0x680005;
inline constexpr uint32_t kCapMsr = 0x4;

// clang-format off
inline constexpr AugustaModelRow kAugustaModels[] = {
  {.model = AugustaModel::kAugusta,    .marker = "Augusta ",      .caps = kAugustaCaps,
   .led_and_msr = true,  .chip_only = false, .sets_datetime = true},
  {.model = AugustaModel::kAugustaS,   .marker = "Augusta S",     .caps = kAugustaCaps,
   .led_and_msr = true,  .chip_only = false, .sets_datetime = false},
  {.model = AugustaModel::kMiniSmart2, .marker = "MiniSmart II ", .caps = kAugustaCaps & ~kCapMsr,
   .led_and_msr = false, .chip_only = true,  .sets_datetime = true},
};
// clang-format on

// The row of `model`; null before the model is known.
KD_INTERNAL const AugustaModelRow* augusta_model_row(AugustaModel model) noexcept;
// The model named by a firmware version text, kUnknown when none; `*version` the version
// (the text after " USB-HID " and the next "V", each when present).
KD_INTERNAL AugustaModel augusta_model_of(std::string_view fw_text, std::string_view* version) noexcept;
KD_INTERNAL uint32_t augusta_caps(AugustaModel model) noexcept;

inline constexpr char kAugustaLoas[] =
    "id,termtype,termcaps,addltermcaps,pinbypass\n5C,21,6028C8,F000F0A001,no\n"
    "4C,25,6008C8,6000F05001,no\n";

// The requests, as hex text.
namespace augusta_cmd {
inline constexpr char kFirmwareVersion[] = "7831";
inline constexpr char kSerialNumber[] = "784602";
inline constexpr char kModelNumber[] = "784620";
inline constexpr char kKernelVersion[] = "72460802";
inline constexpr char kReadTerminalData[] = "72460201";
inline constexpr char kDisableQuickChip[] = "725301290130";
inline constexpr char kExpdateUnmasked[] = "735301500131";
inline constexpr char kFirst6Unmasked[] = "735301490106";
inline constexpr char kWarmReset[] = "784649";
inline constexpr char kSetDatetime[] = "785301500806";
inline constexpr char kIccLedOn[] = "72462001";
inline constexpr char kIccLedBlink[] = "7246200201F4";
inline constexpr char kIccLedOff[] = "724620000000";
inline constexpr char kMsrLedTake[] = "78530111080101000000000000";
inline constexpr char kMsrLedRelease[] = "78530111080001000000000000";
inline constexpr char kCardStatus[] = "724624";
inline constexpr char kMsrBufferEnable[] = "7353011A0132";
inline constexpr char kArmSwipe[] = "7346500130";
inline constexpr char kTakeSwipe[] = "7346510130";
inline constexpr char kDisarmSwipe[] = "7346500132";
inline constexpr char kStartEmv[] = "72460501";
inline constexpr char kContinueEmv[] = "72460502";
inline constexpr char kCompleteEmv[] = "72460503";
inline constexpr char kCancelEmv[] = "724606";
inline constexpr char kDeleteCapks[] = "72460404";
inline constexpr char kLoadCapk[] = "72460403";
inline constexpr char kDeleteTerminal[] = "72460202";
inline constexpr char kSelectConfig[] = "7253012801";
inline constexpr char kLoadTerminal[] = "72460203";
inline constexpr char kDeleteAids[] = "72460104";
inline constexpr char kLoadAid[] = "72460103";
inline constexpr char kStartUpdate[] = "78467A495246570000000000000000";
inline constexpr char kBootloaderStatus[] = "784601";
}  // namespace augusta_cmd

}  // namespace kd::idtech
