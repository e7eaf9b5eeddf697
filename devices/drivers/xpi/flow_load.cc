// The EMV load: the five configuration files made and uploaded in turn, then the load id.

#include <string>

#include "drivers/xpi/driver.h"
#include "drivers/xpi/flows.h"
#include "drivers/xpi/ini_files.h"
#include "drivers/xpi/message_io.h"
#include "drivers/xpi/messages.h"
#include "kdevices/kd_load.h"
#include "kdevices/kd_log.h"
#include "kdevices/kd_msg.h"

namespace kd::xpi {
namespace {

// Timeout given to add_message for both the D50 upload messages and the M44 load id request.
constexpr int64_t kRequestMs = 5000;

// ---- Device load ----

bool wait_message_pre(void* arg, Status*, uint64_t*) {
  // The text is left under kPrompt because the display flow that runs as this step's sub-flow
  // takes its text from there. A message with no text becomes an empty prompt rather than a null
  // pointer.
  KD_dev_t* dev = dev_of(arg);
  const char* text = KD_msg_to_string_dev(dev, KD_MSG_LOADING);
  set_str(dev, kPrompt, clean_text(text != nullptr ? text : "").c_str());
  return true;
}

// Errors found while a file was being generated are logged but do not stop the load: the step
// still returns NEXT, and whatever text was produced is what gets uploaded. The text overwrites
// the one kIniText slot, so the previous file must already have been sent.
Status keep(KD_dev_t* dev, const IniFile& f) {
  for (const std::string& e : f.errors) KD_dev_log(dev, KD_LOGLEVEL_ERROR, "%s", e.c_str());
  set_str(dev, kIniText, f.text.c_str());
  return K_STATE_MACHINE_NEXT;
}

// The contact and contactless files come from the same generators; the Iface argument alone
// separates this state from state_generate_ctlscapkdata, and likewise for the two emvconfig_ini
// states.
Status state_generate_capkdata(void* arg, uint64_t*) {
  return keep(dev_of(arg), capk_ini(dev_of(arg), Iface::kContact));
}
Status state_generate_ctlscapkdata(void* arg, uint64_t*) {
  return keep(dev_of(arg), capk_ini(dev_of(arg), Iface::kContactless));
}
Status state_generate_emvtables(void* arg, uint64_t*) {
  return keep(dev_of(arg), emvconfig_ini(dev_of(arg), Iface::kContact));
}
Status state_generate_ctlsconfig(void* arg, uint64_t*) {
  return keep(dev_of(arg), emvconfig_ini(dev_of(arg), Iface::kContactless));
}
// Unlike the other generators, this one is given no device, so the text does not depend on which
// device is being loaded.
Status state_generate_preferredaids(void* arg, uint64_t*) {
  return keep(dev_of(arg), preferred_aids_ini());
}

// The file name is a template argument so that every instance is a plain function with the
// signature the step table expects, with no extra data to carry along.
template <const char* name>
bool upload_pre(void* arg, Status*, uint64_t*) {
  set_str(dev_of(arg), kIniName, name);
  return true;
}
// These names are arrays at namespace scope because a template argument of pointer type must refer
// to an object with static storage; a string literal cannot be used there directly.
constexpr char kCapk[] = "flash/CAPKDATA.INI";
constexpr char kCtlsCapk[] = "flash/CTLSCAPKDATA.INI";
constexpr char kTables[] = "flash/EMVTABLES.INI";
constexpr char kCtlsConfig[] = "flash/CTLSCONFIG.INI";
constexpr char kPreferred[] = "flash/PREFERREDAIDS.INI";

// ---- Uploading INI file ----

std::string ini_text(KD_dev_t* dev) {
  // Returns a copy, so callers can hold on to the text while they change other keys in the store.
  // A missing text reads as empty.
  const char* t = get_str(dev, kIniText);
  return t != nullptr ? t : "";
}

// Resets the offset before a file is sent. The same flow runs five times in one load, and an
// offset left over from a longer file would make the next one look complete at once.
Status state_setup_upload(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  set_uint(dev, kIniSent, 0);
  const char* name = get_str(dev, kIniName);
  KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "BEGIN XPI INI DUMP: %s", name != nullptr ? name : "");
  const std::string text = ini_text(dev);
  size_t at = 0;
  // Logs the text line by line. For "A\r\nB" the first search ends at 1 and logs A, the next
  // starts at 3, finds no separator, ends at 4 and logs B; the start then becomes 6 and the loop
  // stops. A text that ends in a separator gives no extra blank line.
  while (at < text.size()) {
    size_t end = text.find("\r\n", at);
    if (end == std::string::npos) end = text.size();
    // The length is passed explicitly because the line is not null-terminated inside the larger
    // text.
    KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "%.*s", static_cast<int>(end - at), text.data() + at);
    at = end + 2;
  }
  KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "END XPI INI DUMP");
  return K_STATE_MACHINE_NEXT;
}

// Sends one chunk per visit and remembers the position in kIniSent. A text of two and a half
// chunks therefore takes three D50 messages, and a fourth visit finds nothing left and ends the
// flow.
Status state_request_upload(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const std::string text = ini_text(dev);
  const size_t sent = get_uint(dev, kIniSent);
  // This is the flow's successful exit. An empty text also leaves here on the first visit, since 0
  // >= 0, without sending a D50. The check also keeps the subtractions below from wrapping around.
  if (sent >= text.size()) {
    KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "D50 upload complete - SM done");
    return K_STATE_MACHINE_DONE;
  }
  const char* name = get_str(dev, kIniName);
  const std::string data = upload_chunk(name != nullptr ? name : "", text, sent);
  if (data.empty()) {
    KD_dev_xpi_set_result(dev, KD_RESULT_GENERICFAIL, "Failed to build the upload");
    return K_STATE_MACHINE_ERROR;
  }
  const size_t n = std::min(kUploadChunk, text.size() - sent);
  add_message(dev, "D50", data, false, kRequestMs);
  KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "D50 uploading %zu bytes, %zu bytes remaining", n,
             text.size() - sent - n);
  // The offset moves on when the message is added, not when it is answered. That works because
  // state_receive_upload comes back here only after a good answer.
  set_uint(dev, kIniSent, sent + n);
  return K_STATE_MACHINE_NEXT;
}

// A good answer jumps back to step 2 for the next chunk, so this state never ends the upload
// successfully by itself. Any other outcome is handed on unchanged.
Status state_receive_upload(void* arg, uint64_t* next) {
  const int r = KD_dev_xpi_response_upload(dev_of(arg), "D50");
  if (r == K_STATE_MACHINE_NEXT) *next = 2;
  return static_cast<Status>(r);
}

// ---- Set load id ----

Status state_request_set_loadid(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  // A load with no load id field still sends the request, with loadid_data given an empty string.
  const char* id = KD_load_get_emvfield(dev->load, "", KD_LOAD_FIELD_LOADID, false);
  add_message(dev, "M44", loadid_data(id != nullptr ? id : ""), false, kRequestMs);
  return K_STATE_MACHINE_NEXT;
}

// Only status 0 lets the load go on. Status 2 has no case of its own, so it is reported through
// the default branch as an unrecognized code, as is any other value.
Status state_receive_set_loadid(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  std::string text;
  const Status s = take_answer(dev, "M44", &text);
  if (s != K_STATE_MACHINE_NEXT) return s;
  const int64_t status = read_status(text);
  switch (status) {
    case 0:
      return K_STATE_MACHINE_NEXT;
    case 1:
      KD_dev_xpi_set_result(dev, KD_RESULT_DEVICE_ERROR, "Parameter cannot be updated");
      return K_STATE_MACHINE_ERROR;
    case 3:
      KD_dev_xpi_set_result(dev, KD_RESULT_DEVICE_ERROR, "Read Only params file cannot be read");
      return K_STATE_MACHINE_ERROR;
    default:
      KD_dev_xpi_set_result(dev, KD_RESULT_DEVICE_ERROR, "Unrecognized response code %d",
                            static_cast<int>(status));
      return K_STATE_MACHINE_ERROR;
  }
}

}  // namespace
}  // namespace kd::xpi

extern "C" {

using namespace kd::xpi;

// Generate and upload steps must stay in pairs: the files pass through a single text slot, so
// generating two in a row would lose the first. The upload_pre instance in each upload row must
// name the file made in the row before it. The load id is sent after the last upload, and the
// reset flow closes the operation.
KD_INTERNAL K_state_machine_t* KD_dev_xpi_flow_load(void) noexcept {
  using U = K_state_machine_t* (*)();
  // The five upload rows share this one sub-flow; what differs between them is the pre function
  // that sets the file name.
  const U up = KD_dev_xpi_flow_upload_ini;
  return build(
      "Device load",
      {{1, "Display wait message", nullptr, KD_dev_xpi_flow_display_string, wait_message_pre},
       {2, "Generate CAPKDATA.INI", state_generate_capkdata},
       {3, "Uploading CAPKDATA.INI", nullptr, up, upload_pre<kCapk>},
       {4, "Generate CTLSCAPKDATA.INI", state_generate_ctlscapkdata},
       {5, "Uploading CTLSCAPKDATA.INI", nullptr, up, upload_pre<kCtlsCapk>},
       {6, "Generate EMVTABLES.INI", state_generate_emvtables},
       {7, "Uploading EMVTABLES.INI", nullptr, up, upload_pre<kTables>},
       {8, "Generate CTLSCONFIG.INI", state_generate_ctlsconfig},
       {9, "Uploading CTLSCONFIG.INI", nullptr, up, upload_pre<kCtlsConfig>},
       {10, "Generate PREFERREDAIDS.INI", state_generate_preferredaids},
       {11, "Uploading PREFFEREDAIDS.INI", nullptr, up, upload_pre<kPreferred>},
       {12, "Storing Load id", nullptr, KD_dev_xpi_flow_set_loadid},
       {13, "Finishing operation", nullptr, KD_dev_xpi_flow_reset}});
}

// Expects kIniName and kIniText to be set by the caller. Steps 2 and 3 alternate until step 2
// finds the whole text sent, and state_receive_upload jumps by number, so renumbering step 2 means
// changing it too.
KD_INTERNAL K_state_machine_t* KD_dev_xpi_flow_upload_ini(void) noexcept {
  return build("Uploading INI file", {{1, "Setting up INI file upload", state_setup_upload},
                                      {2, "Sending D50 request", state_request_upload},
                                      {3, "Waiting D50 response", state_receive_upload}});
}

KD_INTERNAL K_state_machine_t* KD_dev_xpi_flow_set_loadid(void) noexcept {
  return build("Set load id", {{1, "Sending request", state_request_set_loadid},
                               {2, "Processing response", state_receive_set_loadid}});
}

}  // extern "C"
