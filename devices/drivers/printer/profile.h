#pragma once
// The receipt printers' facts in one table: the models each vendor's identification text names,
// their line lengths and the parts they lack, and what the model gives the caps slot.

#include <cstdint>

#include "kdevices/kd_enums.h"

#ifndef KD_INTERNAL
// Internal names that tests and fuzz targets reach: exported, declared in no public header.
#define KD_INTERNAL __attribute__((visibility("default")))
#endif

namespace kd::esc {

// The vendor kind of a device type; fixed at creation.
enum class Vendor : uint32_t { kEpson = 1, kStar = 2, kSeiko = 3 };

struct Model {
  Vendor vendor;
  const char* match;     // the identification text begins with it, ignoring case
  uint32_t id;           // 0 is an unknown model
  const char* name;      // replaces "device_model"
  const char* line_len;  // "line_len"; null: none
  bool handheld;         // no drawer, no cutter, no print mode
  bool select_mode;      // the print sends the vendor's select-mode command first
  bool prints;           // caps: PRINT
  bool reader;           // caps: BARCODEREAD (the mPOP's scanner)
};

// Scanned in this order; the first match wins.
inline constexpr Model kModels[] = {
    {Vendor::kEpson, "TM-m10", 1, "TM-m10", "42", false, true, true, false},
    {Vendor::kEpson, "TM-T20II", 2, "TM-T20II", "48", false, true, true, false},
    {Vendor::kEpson, "TM-T70II", 3, "TM-T70II", "42", false, true, true, false},
    {Vendor::kStar, "POP", 4, "mPOP", "32", false, true, true, true},
    {Vendor::kStar, "SM-S230I", 6, "SM-S230i", "32", true, false, true, false},
    {Vendor::kStar, "SM-T300I", 7, "SM-T300i", "48", true, false, true, false},
    {Vendor::kStar, "S7", 5, "SP700", "42", false, false, true, false},
    {Vendor::kStar, "TSP100III", 8, "TSP100III", nullptr, false, true, false, false},
    {Vendor::kStar, "TSP650II", 9, "TSP650II", "48", false, false, true, false},
    {Vendor::kSeiko, "SII RP-F10", 12, "RP-F10", "48", false, true, true, false},
    {Vendor::kSeiko, "SII MP-B20", 10, "MP-B20", "32", true, false, true, false},
    {Vendor::kSeiko, "SII MP-B30", 11, "MP-B30", "48", true, false, true, false},
};

// What the open flow reads the model from: "device_fwver" for Star, "device_model" otherwise.
KD_INTERNAL const char* ident_key(Vendor vendor);
// The first row of `vendor` that `ident` begins with; null when none.
KD_INTERNAL const Model* find_model(Vendor vendor, const char* ident);
// The row of a model id; null for 0 and unknown ids.
KD_INTERNAL const Model* model_by_id(uint32_t id);
KD_INTERNAL bool is_handheld(uint32_t id);
// The caps slot's answer for a model id (0 included: a drawer, nothing to print on).
KD_INTERNAL KD_dev_caps_t caps(uint32_t id);
// A request's deadline: 4000 ms, 8000 ms over Bluetooth.
KD_INTERNAL int64_t step_ms(KD_conn_type_t conn);

}  // namespace kd::esc
