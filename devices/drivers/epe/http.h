#pragma once
// The EPE driver's HTTP exchange on the device connection: one request at a time, each
// answered by one response read from the device's unread bytes.
//
// Every call answers the calling state's status: NEXT, ERROR (result code and "error" set) or
// WAIT (the state runs again when more bytes arrive). A send while the terminal still owes the
// response to an earlier request first reads and drops that response.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "drivers/epe/profile.h"
#include "drivers/epe/replies.h"
#include "kbase/hash_dict.h"
#include "kbase/http.h"
#include "kbase/json.h"
#include "kbase/state_machine.h"
#include "kbase/xml.h"

typedef struct KD_dev_s KD_dev_t;

#ifndef KD_INTERNAL
// Internal names that tests and fuzz targets reach: exported, declared in no public header.
#define KD_INTERNAL __attribute__((visibility("default")))
#endif

namespace kd::epe {

// `timeout_ms` 0 leaves the step timer alone; any other value restarts it.
KD_INTERNAL K_state_machine_status_t send_raw(KD_dev_t* dev, int method, std::string_view path,
                                              int content_type, std::string_view body,
                                              int64_t timeout_ms, const char* descr);
KD_INTERNAL K_state_machine_status_t send_get(KD_dev_t* dev, std::string_view path,
                                              const Pairs& query, int64_t timeout_ms,
                                              const char* descr);
// A "variable/set"-style POST of terminal variables and EMV tags.
KD_INTERNAL K_state_machine_status_t send_post(KD_dev_t* dev, std::string_view path,
                                               const Pairs& vars, const Pairs& tags,
                                               int64_t timeout_ms, const char* descr);
KD_INTERNAL K_state_machine_status_t send_file_put(KD_dev_t* dev, std::string_view terminal_path,
                                                   std::string_view data, int64_t timeout_ms,
                                                   const char* descr);

// A response as its content type gives it.
struct KD_INTERNAL RawResponse {
  RawResponse() = default;
  ~RawResponse();
  RawResponse(const RawResponse&) = delete;
  RawResponse& operator=(const RawResponse&) = delete;

  int content_type = kPlain;
  K_xml_doc_t* xml = nullptr;     // an XML body
  K_json_node_t* json = nullptr;  // a JSON body
  std::string bytes;              // a plain or binary body
  bool has_value = false;         // a non-empty body was read
  int http_status = 0;
};
// A response as keys and EMV tags (each made on first use).
struct KD_INTERNAL ParsedResponse {
  ParsedResponse() = default;
  ~ParsedResponse();
  ParsedResponse(const ParsedResponse&) = delete;
  ParsedResponse& operator=(const ParsedResponse&) = delete;
  const char* get(const char* key) const;  // null when absent

  K_hash_dict_t* kvs = nullptr;
  K_hash_dict_t* tags = nullptr;
  int http_status = 0;
};

// With `stop_timer` the step timer stops once the read is complete or failed.
KD_INTERNAL K_state_machine_status_t receive_raw(RawResponse* out, KD_dev_t* dev, bool stop_timer,
                                                 const char* descr);
KD_INTERNAL K_state_machine_status_t receive(ParsedResponse* out, KD_dev_t* dev, bool stop_timer,
                                             const char* descr);
// Only the outcome: every status from 400 to 599 is an error.
KD_INTERNAL K_state_machine_status_t receive_discard(KD_dev_t* dev, bool stop_timer,
                                                     const char* descr);
// Page events of an XML reply into *events (the caller's; null for any other reply).
KD_INTERNAL K_state_machine_status_t receive_page_events(K_hash_dict_t** events, int* http_status,
                                                         KD_dev_t* dev, bool stop_timer,
                                                         const char* descr);

// The file read back into the state store as an XML document (the caller's), or null with
// the reason in *why.
KD_INTERNAL K_xml_doc_t* bin_to_xml(KD_dev_t* dev, std::string* why);

// Logs `title`, then "  key (len=N): value" per entry, masked.
KD_INTERNAL void log_tags(KD_dev_t* dev, uint32_t level, const char* title,
                          const K_hash_dict_t* dict);

// Slot 50: the size and direction of the bytes passing the connection, never the bytes.
KD_INTERNAL void http_trace(KD_dev_t* dev, int kind, const void* data, size_t len);

}  // namespace kd::epe
