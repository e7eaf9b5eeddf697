#pragma once
// The NEO family's facts in one place: the readers (models, their protocol, capabilities,
// firmware minimum and prefix, LOA rows and what sets each apart), the protocols, the product
// types readers report, the command and status names, the status result codes and the reader's
// display message codes. Pure tables; no model or protocol test belongs elsewhere.

#include <cstddef>
#include <cstdint>

#include "kdevices/kd_enums.h"

#ifndef KD_INTERNAL
#define KD_INTERNAL __attribute__((visibility("default")))
#endif

namespace kd::neo {

enum class Model : uint32_t {
  kNone = 0,
  kVP5300 = 1,
  kVP6300 = 2,
  kVP6800 = 3,
  kKioskIV = 4,
  kVP3300 = 5,
  kVP3300BT = 6,
  kVP3300OEM = 7,
  kVP3350BT = 8,
  kVP3600 = 9,
  kVP8300 = 10,
  kVP8800 = 11,
};

enum class Protocol : uint32_t { kNone = 0, kNeo1 = 1, kNeo2 = 2, kAr3 = 3, kNga = 4 };

// What sets a reader apart from the others of its protocol.
enum Trait : uint32_t {
  kClessOnly = 1u << 0,         // contactless only: no contact kernel, no load id, no card slot
  kSetsKernelType = 1u << 1,    // the open checks the contact kernel's link type (60-17)
  kBattery = 1u << 2,           // reports its battery level (F0-02)
  kMagstripeRemoval = 1u << 3,  // "USE MAGSTRIPE" from the reader means: remove the card
  kLoadIdRefused = 1u << 4,     // the open refuses the reader at its load id
  kOwnClessTables = 1u << 5,    // its own contactless tables and encrypted track data
};

struct ModelRow {
  Model model;
  const char* name;
  Protocol protocol;
  uint32_t caps;          // KD_dev_caps_t bits of an open reader
  const char* fw_prefix;  // what comes before the version in the firmware reply
  const char* min_fw;     // null: any version
  const char* loa[2];     // the loas rows, null when the reader has none
  uint32_t traits;
};

struct ProtocolRow {
  Protocol protocol;
  const char* name;
  size_t max_data;     // the largest data a request may carry
  uint16_t key_slots;  // the command words of the key steps; 0: none
  uint16_t ksn;
  uint16_t kernel_version;
  bool loads;  // configuration loads and card removal exist
};

// The reader's row; null for kNone or a value outside the table.
KD_INTERNAL const ModelRow* model_row(Model m) noexcept;
// "Unknown" outside the table.
KD_INTERNAL const char* model_name(Model m) noexcept;
KD_INTERNAL Protocol model_protocol(Model m) noexcept;
KD_INTERNAL bool has_trait(Model m, uint32_t trait) noexcept;
// The protocol's row (kNone's for a value outside the table).
KD_INTERNAL const ProtocolRow& protocol_row(Protocol p) noexcept;
// "NEO1", "NEO2", "AR3", "NGA"; "Unknown" otherwise.
KD_INTERNAL const char* protocol_name(Protocol p) noexcept;
// The capability bits of a reader; those of a reader not yet identified for kNone.
KD_INTERNAL uint32_t model_caps(Model m) noexcept;

constexpr const char* kLoaHeader = "id,termtype,termcaps,addltermcaps,pinbypass";

struct ProductType {
  uint8_t bytes[3];
  const char* name;
  uint32_t model;  // Model; 0: not supported
};
// The first row with exactly these bytes; null when none.
KD_INTERNAL const ProductType* product_type(const uint8_t bytes[3]) noexcept;

// The name of a reply's command byte (up to 0xFF) or of a command word; "<unknown>" otherwise.
KD_INTERNAL const char* command_name(uint32_t value) noexcept;
// The name of a reply status; "Reader -> Host display control" for command 0x61.
KD_INTERNAL const char* status_name(Protocol p, uint8_t command, uint8_t status) noexcept;
KD_INTERNAL KD_result_t status_result(uint8_t command, uint8_t status) noexcept;

// A code of the reader's display messages (61-01 mode 0x03).
struct MessageCode {
  uint8_t code;
  const char* text;
  int msg_id;          // KD_msg_t of the log line's translation; -1 none
  uint32_t status;     // KD_emvstatus_t to report; 0 none
  KD_result_t result;  // NONE: the operation goes on
  const char* error;   // the failure's text with `result`
};
KD_INTERNAL const MessageCode* message_code(uint8_t code) noexcept;
KD_INTERNAL size_t message_code_count() noexcept;

}  // namespace kd::neo
