// "print receipt", "reboot", "set date/time" and "get credentials": the terminal's printer,
// restart, clock, and the merchant's stored credentials.

#include <string>

#include "core/dev/device.h"
#include "drivers/epe/driver.h"
#include "drivers/epe/http.h"
#include "drivers/epe/replies.h"
#include "kbase/store.h"
#include "kdevices/kd_log.h"
#include "kdevices/kd_msg.h"

namespace kd::epe {
namespace {

// Builds the state machines for four device operations. Print and set date/time each send one
// request and then read its reply. Reboot first shows a notice through the display flow, and get
// credentials first reads a file through the file flow; a hook run ahead of each of these
// sub-flows puts its input in the device's store. A step that cannot go on logs its result code
// and returns the error status.
constexpr uint64_t kRebootFirstDelayMs = 15000;
constexpr const char* kCredentials = "pinpad/files/merchant_config.xml";

// ---- print receipt ----

K_state_machine_status_t state_send_print(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const char* text = get_str(dev, kPrintText);
  if (text == nullptr || text[0] == '\0') {
    log_error(dev, KD_RESULT_INVALIDUSE, "No text to print");
    return K_STATE_MACHINE_ERROR;
  }
  // The length only has to be nonzero; the request body is built from the text alone.
  if (get_uint(dev, kPrintLen) == 0) {
    log_error(dev, KD_RESULT_INVALIDUSE, "Missing print text length");
    return K_STATE_MACHINE_ERROR;
  }
  return send_raw(dev, K_HTTP_POST, "epos/service.cgi", kXml, print_body(text), kRequestMs,
                  "print receipt");
}

K_state_machine_status_t state_read_print(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  RawResponse r;
  const K_state_machine_status_t st = receive_raw(&r, dev, true, "print response");
  // Any status but "next" goes straight back to the state machine, so the reply is examined only
  // once it has been received.
  if (st != K_STATE_MACHINE_NEXT) return st;
  K_xml_nodeset_t* set =
      r.xml != nullptr ? K_xml_xpath(K_xml_doc_node(r.xml), "response", 0, nullptr, 0) : nullptr;
  // Exactly one response element is accepted; none or several count as an invalid reply.
  K_xml_node_t* node = K_xml_nodeset_count(set) == 1 ? K_xml_nodeset_node(set, 0) : nullptr;
  // The node is still read after the set is gone, so it must belong to the document in r, which
  // lives until the function returns.
  K_xml_nodeset_destroy(set);
  if (node == nullptr) {
    log_error(dev, KD_RESULT_GENERICFAIL, "Invalid response received");
    return K_STATE_MACHINE_ERROR;
  }
  const char* success = K_xml_node_attr(node, "success");
  // Only the exact text "true" is success. A missing attribute, or "1", falls through to the
  // failure path.
  if (success != nullptr && std::string_view(success) == "true") return st;
  const char* code = K_xml_node_attr(node, "code");
  const std::string c = code != nullptr ? code : "";
  const char* text = print_failure(c);
  // A code without a known text is logged as it came.
  log_error(dev, KD_RESULT_DEVICE_ERROR, "Failed to print: %s", text != nullptr ? text : c.c_str());
  return K_STATE_MACHINE_ERROR;
}

constexpr StateRow kPrint[] = {
    {1, "send message", state_send_print},
    {2, "read response", state_read_print},
};

// ---- reboot ----

bool pre_reboot_notice(void* arg, K_state_machine_status_t*, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const char* text = KD_msg_to_string_dev(dev, KD_MSG_REBOOTING);
  // The display flow reads its text from kMessage, so it must be set before that flow starts. A
  // missing text becomes an empty one.
  set_str(dev, kMessage, strdup_nice(text != nullptr ? text : "").c_str());
  return true;
}

K_state_machine_status_t state_request_reboot(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  // Set before the request goes out, so the 15 second delay is in place even if sending fails.
  dev->reboot_first_delay_ms = kRebootFirstDelayMs;
  return send_get(dev, "platform/restart", {{"time", "10"}}, kRequestMs, "request reboot");
}

K_state_machine_status_t state_receive_reboot(void* arg, uint64_t*) {
  return receive_discard(dev_of(arg), true, "reboot response");
}

// ---- set date/time ----

K_state_machine_status_t state_request_set_date(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  int64_t t = 0;
  // Zero and negative times are refused like a missing one, before anything is sent.
  if (!K_store_get_int(dev->state, kDatetime, &t) || t <= 0) {
    log_error(dev, KD_RESULT_INVALIDUSE, "Missing timestamp to set date/time");
    return K_STATE_MACHINE_ERROR;
  }
  // The time travels in the path, so the body is empty.
  return send_raw(dev, K_HTTP_GET, set_date_path(t), kPlain, {}, kRequestMs, "set date/time");
}

K_state_machine_status_t state_receive_set_date(void* arg, uint64_t*) {
  return receive_discard(dev_of(arg), true, "set date/time response");
}

constexpr StateRow kSetDate[] = {
    {1, "request set date/time", state_request_set_date},
    {2, "receive set date/time response", state_receive_set_date},
};

// ---- get credentials ----

bool pre_credentials_file(void* arg, K_state_machine_status_t*, uint64_t*) {
  // Tells the file flow what to read; it has to run before that flow's first step.
  set_str(dev_of(arg), kFilePath, kCredentials);
  return true;
}

K_state_machine_status_t state_parse_credentials(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  K_hash_dict_t* result = result_dict(dev);
  // Both keys go in empty first, so a caller finds them in the result even when the file cannot be
  // parsed.
  K_hash_dict_insert(result, "username", "");
  K_hash_dict_insert(result, "password", "");
  std::string why;
  K_xml_doc_t* doc = bin_to_xml(dev, &why);
  if (doc == nullptr) {
    log_error(dev, KD_RESULT_GENERICFAIL, "failed to read credentials: %s", why.c_str());
    return K_STATE_MACHINE_ERROR;
  }
  const char* user = K_xml_xpath_value(K_xml_doc_node(doc), "//username", 0);
  const char* pass = K_xml_xpath_value(K_xml_doc_node(doc), "//password", 0);
  K_hash_dict_insert(result, "username", user != nullptr ? user : "");
  K_hash_dict_insert(result, "password", pass != nullptr ? pass : "");
  // user and pass come from the document, so they are copied into the result and tested before it
  // is destroyed. Only the two flags are used afterwards.
  const bool no_user = user == nullptr || user[0] == '\0';
  const bool no_pass = pass == nullptr || pass[0] == '\0';
  K_xml_doc_destroy(doc);
  // A missing value is logged but does not stop the flow, so the other one still reaches the
  // caller. Both messages can appear.
  if (no_user) log_error(dev, KD_RESULT_GENERICFAIL, "missing stored username");
  if (no_pass) log_error(dev, KD_RESULT_GENERICFAIL, "missing stored password");
  return K_STATE_MACHINE_NEXT;
}

}  // namespace

K_state_machine_t* flow_print() { return build_flow("print receipt", kPrint); }

K_state_machine_t* flow_reboot() {
  K_state_machine_t* sm = K_state_machine_create(0, "reboot", 0);
  // The notice comes first because the terminal cannot show it once it is restarting.
  add_sub(sm, 1, "display reboot notification", flow_display_msg(), pre_reboot_notice);
  K_state_machine_insert_state(sm, 2, 0, "request reboot", state_request_reboot, nullptr, 0);
  K_state_machine_insert_state(sm, 3, 0, "receive reboot response", state_receive_reboot, nullptr,
                               0);
  return sm;
}

K_state_machine_t* flow_set_datetime() { return build_flow("set date/time", kSetDate); }

K_state_machine_t* flow_get_credentials() {
  K_state_machine_t* sm = K_state_machine_create(0, "get credentials", 0);
  // The parse step works on the bytes this sub-flow leaves behind, so the two cannot change
  // places.
  add_sub(sm, 1, "read credentials file", flow_read_file(), pre_credentials_file);
  K_state_machine_insert_state(sm, 2, 0, "parse XML file", state_parse_credentials, nullptr, 0);
  return sm;
}

}  // namespace kd::epe
