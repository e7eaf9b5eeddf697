#pragma once
// The facts of the PAX terminal family in one place: capabilities by model, the kernel rule,
// the levels-of-assurance rows, the response code tables and the command table. No model, code
// or version test lives anywhere else.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kdevices/kd_enums.h"

#ifndef KD_INTERNAL
#define KD_INTERNAL __attribute__((visibility("default")))
#endif

namespace kd::pax {

constexpr const char* kProtocolVersion = "1.44";
constexpr const char* kDefaultApp = "BroadPOS-P2PE";
constexpr const char* kKernelV1 = "v652_04";
constexpr const char* kLineLen = "30";

// Capabilities: the print bit only on models whose text starts with "A80" (any case).
KD_INTERNAL uint32_t caps_for_model(std::string_view model);
// "v652_04" when the application version is absent or starts with "V1." (any case), else "0".
KD_INTERNAL const char* kernel_for_appver(const char* appver);
// Whether the kernel version has the levels of assurance (starts with "v652", any case).
KD_INTERNAL bool kernel_has_loas(std::string_view kernver);
// The levels of assurance as CSV, header first, every line ended by LF.
KD_INTERNAL std::string loas_csv();
// Whether the application name is one the driver runs.
KD_INTERNAL bool app_supported(std::string_view app);

// What a response code means: the result, the "error" text (null: the terminal's message;
// otherwise a format taking the operation name, the code and the message), and one extra
// result pair.
enum class CodeRule { kPlain, kEmvError, kUserAborted };
struct CodeRow {
  uint32_t code;
  KD_result_t result;
  const char* text;  // null: the message itself
  CodeRule rule = CodeRule::kPlain;
  const char* interface_disabled = nullptr;
};
// The row of `code`; null for a code of no row (DEVICE_ERROR "%s error (%lld): %s").
KD_INTERNAL const CodeRow* code_row(uint32_t code);

// How the start of an EMV error message (code 100003) refines it.
enum class Match { kPrefix, kEquals };
struct EmvErrorRow {
  const char* text;  // compared without regard to case
  Match match;
  KD_result_t result;
  const char* error;  // replaces the message
  bool rfid = false;
  const char* interface_disabled = nullptr;
  bool see_phone = false;
};
KD_INTERNAL std::span<const EmvErrorRow> emv_error_rows();

// The terminal's default EMV kernel configuration for a terminal type and terminal capabilities
// (their CVM byte, characters 3-4).
KD_INTERNAL const char* default_kernel_config(std::string_view termtype, std::string_view termcaps);

// Every request the driver sends: its response and the operation timer started with it.
struct CommandRow {
  const char* request;
  const char* response;  // null: none is awaited
  int64_t timer_ms;
};
KD_INTERNAL const CommandRow* command_row(std::string_view request);
// The response command of `request` and its timer; the timer is 0 for one that awaits none.
KD_INTERNAL int64_t command_timer_ms(std::string_view request);

}  // namespace kd::pax
