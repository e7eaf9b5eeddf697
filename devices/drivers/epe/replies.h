#pragma once
// The EPE HTTP layer's pure parts: request bytes, response framing, the pair rule that turns a
// response body into keys and EMV tags, page events, the files the open reads, display texts
// and the mask of every dump. No device, no I/O: what tests and fuzz targets call.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kbase/hash_dict.h"
#include "kbase/json.h"
#include "kbase/xml.h"

#ifndef KD_INTERNAL
// Internal names that tests and fuzz targets reach: exported, declared in no public header.
#define KD_INTERNAL __attribute__((visibility("default")))
#endif

namespace kd::epe {

// Ordered name/value pairs: query variables and terminal variables go out in this order.
using Pairs = std::vector<std::pair<std::string, std::string>>;

// %XX for every byte but unreserved characters, "/" and ":".
KD_INTERNAL std::string percent_encode(std::string_view text);
// `path` with "?name=value&..." of `query` (the plain path for none).
KD_INTERNAL std::string with_query(std::string_view path, const Pairs& query);
// "/cgi-bin/" + path unless the path begins with it (any case).
KD_INTERNAL std::string cgi_path(std::string_view path);
// The "variable/delete?..." path that removes every variable the driver's screens set.
KD_INTERNAL std::string delete_vars_path();
// The "variable" document of a "variable/set" POST: vars, then tags as "Emv.Tag.<tag>".
KD_INTERNAL std::string variables_xml(const Pairs& vars, const Pairs& tags);

// One request's bytes; empty when the writer refuses the method, target or a header.
KD_INTERNAL std::string build_request(int method, std::string_view target,
                                      const K_hash_dict_t* headers, const char* user_agent,
                                      std::string_view body);

// Limits of a response (larger ones are garbage: dropped, and the connection closed).
constexpr size_t kMaxHeadBytes = 64 * 1024;
constexpr size_t kMaxBodyBytes = 16 * 1024 * 1024;

// One response read from the start of the unread bytes.
struct Response {
  enum class State { kNeedMore, kError, kComplete };
  State state = State::kNeedMore;
  size_t used = 0;        // bytes the response took (kComplete)
  bool oversize = false;  // kError: over a limit
  std::string error;      // kError: the reader's text
  int http_status = 0;
  std::string reason;
  int content_type = 0;  // ContentType
  bool close = false;    // "Connection: close"
  std::string body;      // a plain or binary body without its byte-order mark
};
KD_INTERNAL Response read_response(std::span<const uint8_t> bytes);
// A plain or binary body without a leading byte-order mark (also one encoded twice).
KD_INTERNAL std::string_view strip_bom(std::string_view body);

// The pair rule: key = value into kvs (both non-empty); an "Emv.Tag.<tag>" key (not
// "Emv.Tag.Encrypted.") also into the TLV set `tags`. A tag the set refuses, unless it is one
// of the terminal's own ("EQ..."), appends its debug line to `skipped` (values masked).
KD_INTERNAL void add_pair(K_hash_dict_t* kvs, K_hash_dict_t* tags, std::string_view key,
                          std::string_view value, std::vector<std::string>* skipped);
// Pairs of an XML reply: every element with an "id", then "response" and "responseText".
KD_INTERNAL void xml_pairs(K_xml_doc_t* doc, K_hash_dict_t* kvs, K_hash_dict_t* tags,
                           std::vector<std::string>* skipped);
// Pairs of a JSON reply, nested object keys joined with "." down to four levels below the top.
KD_INTERNAL void json_pairs(const K_json_node_t* root, K_hash_dict_t* kvs, K_hash_dict_t* tags,
                            std::vector<std::string>* skipped);
// Pairs of a plain reply: lines of key=value, or the whole body as "response".
KD_INTERNAL void text_pairs(std::string_view body, K_hash_dict_t* kvs, K_hash_dict_t* tags,
                            std::vector<std::string>* skipped);

// Page events of an XML reply into a multi-valued dictionary: "response" codes, and page name
// = event text. False when an event's page is not a valid query value.
KD_INTERNAL bool page_events(K_xml_doc_t* doc, K_hash_dict_t* out);

// "all ranges", "empty" or "custom" of a whitelist document.
KD_INTERNAL const char* whitelist_state(K_xml_doc_t* doc);
// The key slots of a "platform/key" reply as "key_slot_<id>" = description into `info`; true
// when slot 1 holds a key.
KD_INTERNAL bool key_slots(K_xml_doc_t* doc, K_hash_dict_t* info);
// The load id kept in the EMV configuration; "" when none.
KD_INTERNAL std::string load_id(K_xml_doc_t* doc);
// A file read back as an XML document, or null with the reason in `why`.
KD_INTERNAL K_xml_doc_t* file_to_xml(std::string_view path, const uint8_t* data, size_t len,
                                     bool has_ctype, int ctype, std::string* why);

// The variables of the screens.
// The pole display: its text title-cased beside the display message (both empty without text).
KD_INTERNAL Pairs pole_variables(std::string_view pole_text, std::string_view message);
// A displayed message: beside the pole text on the pole page, else alone.
KD_INTERNAL Pairs display_variables(bool pole_mode, std::string_view message,
                                    std::string_view pole_text);
// The "MenuList" of menu entries, each title-cased and followed by ","; false with the first
// character that cannot stand in an entry ("," or a double quote) and its entry's index.
KD_INTERNAL bool menu_list(const std::vector<std::string>& items, std::string* out, char* bad,
                           size_t* bad_index);

// The "epos-print" document of a print request.
KD_INTERNAL std::string print_body(std::string_view text);
// The text of a printer failure "code" in "Failed to print: %s".
KD_INTERNAL const char* print_failure(std::string_view code);
// "platform/date/set?date=YYYY-MM-DD%20HH:MM:SS" of a time (seconds since the epoch, UTC).
KD_INTERNAL std::string set_date_path(int64_t seconds);

// Display texts.
KD_INTERNAL std::string trim_lines_max(std::string_view text);  // the last 6 lines
KD_INTERNAL std::string strdup_nice(std::string_view text);     // title case, quoted
KD_INTERNAL std::string dollar_amount(uint64_t cents);          // "\"$12.34\"", "\" \"" for 0

// Whether a key or tag name holds card data or a secret, and its value as a dump shows it.
KD_INTERNAL bool masked_name(std::string_view key);
KD_INTERNAL std::string dump_value(std::string_view key, std::string_view value);

}  // namespace kd::epe
