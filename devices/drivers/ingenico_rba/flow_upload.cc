// File upload in 62. chunks, the application's file upload, and the forms check and upload.

#include <string>

#include "assets/assets.h"
#include "core/reconnect/reboot.h"
#include "core/ops/op.h"
#include "drivers/ingenico_rba/driver.h"
#include "drivers/ingenico_rba/flow_util.h"
#include "drivers/ingenico_rba/flows.h"
#include "drivers/ingenico_rba/message_io.h"
#include "drivers/ingenico_rba/messages.h"
#include "drivers/ingenico_rba/replies.h"
#include "kbase/ascii.hpp"
#include "kbase/list.h"
#include "kbase/parser.h"
#include "kbase/store.h"
#include "kdevices/kd_log.h"
#include "kdevices/kd_msg.h"

namespace kd::rba {
namespace {

// Sends files to the terminal in chunks and builds two larger flows on that: one for a file named
// by the application and one that finds and uploads forms. The chunk flow sends what kOutData
// holds, so whoever runs it has to fill that entry first. The forms flow collects form ids in
// kFormsToUpload, then alternates between preparing one form and running the chunk flow for it.
// During the check kFormIndex is a position in the profile's form table; during the upload it
// holds a form id.
constexpr int64_t kChunkAckMs = 5000;
constexpr int64_t kFileFinalMs = 15000;

int64_t final_ms(KD_dev_t* dev) {
  // An .OGZ package is unpacked and activated before the final reply.
  return get_bool(dev, kUploadIsOgz) ? data(dev)->profile->package_final_ms : kFileFinalMs;
}

// ---- Chunks ----

Status up_start(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  void* p = nullptr;
  // A missing or empty buffer counts as a finished upload, with nothing sent.
  if (K_store_get_ptr(dev->state, kOutData, &p) && K_buf_len(static_cast<K_buf_t*>(p)) > 0) {
    return K_STATE_MACHINE_NEXT;
  }
  remove(dev, kOutData);
  return K_STATE_MACHINE_DONE;
}

Status up_send(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  // False means more chunks follow, so this one needs just its acknowledgement. After the last one
  // the flow jumps to step 4 with the longer final timeout: three chunks run as steps 2, 3, 2, 3,
  // 2, 4.
  if (!add_file_upload_message(dev)) {
    K_event_timer_start(dev->op_timer, kChunkAckMs);
    return K_STATE_MACHINE_NEXT;
  }
  K_event_timer_start(dev->op_timer, final_ms(dev));
  *next = 4;
  return K_STATE_MACHINE_NEXT;
}

Status up_chunk_ack(void* arg, uint64_t* next) {
  if (!take_ack(dev_of(arg))) return K_STATE_MACHINE_WAIT;
  *next = 2;
  return K_STATE_MACHINE_NEXT;
}

Status up_decide(KD_dev_t* dev, const std::string& body) {
  const std::string error = upload_status_text(body);
  // An empty text is the success case; anything else is passed on as the error.
  if (error.empty()) return K_STATE_MACHINE_DONE;
  KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_ERROR, "%s", error.c_str());
  return K_STATE_MACHINE_ERROR;
}

Status up_final(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  bool acked = false;
  // One call looks for reply 62 and also notes an acknowledgement, as either may come first after
  // the last chunk.
  if (K_parser_t* p = get_response(dev, 62, &acked)) {
    K_event_timer_stop(dev->op_timer);
    // The delay may have been started by an earlier pass, so it is reset before the next user of
    // it.
    KD_op_delay_reset(dev);
    const std::string body(reinterpret_cast<const char*>(K_parser_current(p)),
                           K_parser_remaining(p));
    K_parser_destroy(p);
    return up_decide(dev, body);
  }
  // The acknowledgement ends the first phase. With the timer stopped, later calls get past the
  // next line and wait on the delay.
  if (acked) K_event_timer_stop(dev->op_timer);
  if (K_event_timer_get_status(dev->op_timer)) return K_STATE_MACHINE_WAIT;
  // The last chunk was acknowledged: a final reply may follow; a terminal that stays silent
  // took the file.
  if (KD_op_delay(dev, static_cast<uint64_t>(final_ms(dev)))) return K_STATE_MACHINE_WAIT;
  KD_op_delay_reset(dev);
  return K_STATE_MACHINE_DONE;
}

// ---- The application's file ----

bool name_allowed(const std::string& name) {
  // Separators and ".." are refused so that the name stays a plain file name and cannot form a
  // path.
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
      name.find("..") != std::string::npos) {
    return false;
  }
  // The bytes are read as unsigned, so those from 0x80 up pass and only control characters and DEL
  // are refused.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

Status file_start(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const char* stored = get_str(dev, kUploadName);
  const std::string name = stored != nullptr ? stored : "";
  // The first dot counts, so in "a.b.txt" the extension would be "b.txt", 5 characters, and the
  // name is refused below.
  const size_t dot = name.find('.');
  if (dot == std::string::npos) {
    KD_dev_rba_set_result(dev, KD_RESULT_INVALIDUSE, "Filename is missing extension");
    return K_STATE_MACHINE_ERROR;
  }
  // dot is also the length of the part before the extension: 12 characters pass, 13 do not.
  if (dot >= 13) {
    KD_dev_rba_set_result(dev, KD_RESULT_INVALIDUSE, "Filename cannot exceed 12 characters");
    return K_STATE_MACHINE_ERROR;
  }
  // For "LOGO.PNG" the size is 8 and dot is 4, which leaves 3.
  if (name.size() - dot - 1 != 3) {
    KD_dev_rba_set_result(dev, KD_RESULT_INVALIDUSE, "Filename extension must be 3 characters");
    return K_STATE_MACHINE_ERROR;
  }
  if (!name_allowed(name)) {
    KD_dev_rba_set_result(dev, KD_RESULT_INVALIDUSE,
                          "Filename contains characters that are not allowed");
    return K_STATE_MACHINE_ERROR;
  }
  // These uploads can change what the terminal holds or how it restarts, so the forms are marked
  // unchecked and the reboot is announced before the transfer begins.
  if (get_bool(dev, kUploadIsOgz) || k::iequals(name, "comm.ini")) {
    data(dev)->forms_checked = 0;
    KD_mark_auto_reboot(dev, nullptr, nullptr);
  }
  return K_STATE_MACHINE_NEXT;
}

bool wait_message_pre(void* arg, Status*, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const char* text = KD_msg_to_string_dev(dev, KD_MSG_PLEASE_WAIT);
  // The display sub-flow of this step takes its text from kMessage.
  set_str(dev, kMessage, text != nullptr ? text : "");
  return true;
}

// Lets the reboot sub-flow run only for an upload flagged as kUploadIsTgz.
bool reboot_pre(void* arg, Status*, uint64_t*) { return get_bool(dev_of(arg), kUploadIsTgz); }

// ---- Forms ----


K_u64_list_t* upload_list(KD_dev_t* dev) {
  // The list stays owned by the store; the result is nullptr once the entry was removed.
  void* p = nullptr;
  return K_store_get_ptr(dev->state, kFormsToUpload, &p) ? static_cast<K_u64_list_t*>(p) : nullptr;
}

void free_u64_list(void* p) { K_u64_list_destroy(static_cast<K_u64_list_t*>(p)); }

// The result points into the profile's own table; an unknown id gives nullptr.
const FormRow* form_by_id(const Profile& p, uint64_t id) {
  for (const FormRow& f : p.forms) {
    if (f.id == id) return &f;
  }
  return nullptr;
}

// The bytes the model has for a form; empty for none.
std::span<const uint8_t> form_data(KD_dev_t* dev, const FormRow& form) {
  const KD_rba_data_t* d = data(dev);
  const std::string asset = form_asset(*d->profile, d->model, form);
  return asset.empty() ? std::span<const uint8_t>() : assets::find(asset);
}

Status forms_start(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  set_uint(dev, kFormIndex, 0);
  K_u64_list_t* list = K_u64_list_create(0);
  // The store owns the list from here on; the local pointer is only borrowed for the loop below.
  K_store_set_ptr(dev->state, kFormsToUpload, list, free_u64_list);
  // A full upload queues each form that has data and jumps to step 5. It asks the terminal nothing
  // and also passes by the exception in state_determine.
  if (!get_bool(dev, kFull)) return K_STATE_MACHINE_NEXT;
  for (const FormRow& f : data(dev)->profile->forms) {
    if (!form_data(dev, f).empty()) K_u64_list_append(list, f.id);
  }
  *next = 5;
  return K_STATE_MACHINE_NEXT;
}

Status state_check_start(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  const Profile& p = *data(dev)->profile;
  for (uint64_t i = get_uint(dev, kFormIndex); i < p.forms.size(); ++i) {
    // The position is stored before the request, because state_check_process uses it to tell which
    // form the reply is about.
    set_uint(dev, kFormIndex, i);
    // A form without data for this model is not asked about, as there would be nothing to upload.
    if (form_data(dev, p.forms[i]).empty()) continue;
    request(dev, form_check_request(p.forms[i].path));
    return K_STATE_MACHINE_NEXT;
  }
  *next = 4;
  return K_STATE_MACHINE_NEXT;
}

Status state_check_process(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  std::string body;
  if (!take_reply(dev, 63, &body)) return K_STATE_MACHINE_WAIT;
  const uint64_t index = get_uint(dev, kFormIndex);
  const FormRow& form = data(dev)->profile->forms[index];
  uint64_t digit = 0;
  if (!read_file_status(body, &digit)) {
    // At most the first 16 bytes of the reply go into the error text.
    KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_ERROR, "Failed to read form status of %s: '%s'",
                          form.name, client_text(body.substr(0, 16)).c_str());
    return K_STATE_MACHINE_ERROR;
  }
  // Digit 0 means the form needs no upload; any other digit queues it.
  if (digit != 0) {
    K_u64_list_append(upload_list(dev), form.id);
    KD_dev_log(dev, KD_LOGLEVEL_WARN, "Need to upload form %s", form.name);
  }
  set_uint(dev, kFormIndex, index + 1);
  // With 4 forms, index 2 stores 3 and returns to step 2, while index 3 falls through to step 4.
  if (index + 1 < data(dev)->profile->forms.size()) *next = 2;
  return K_STATE_MACHINE_NEXT;
}

Status state_determine(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  K_u64_list_t* list = upload_list(dev);
  const size_t n = K_u64_list_count(list);
  uint64_t only = 0;
  // The hwcnf_form alone does not justify an upload. Together with another form it stays in the
  // list and is sent too.
  if (n == 0 || (n == 1 && K_u64_list_get_nth(list, 0, &only) &&
                 only == data(dev)->profile->hwcnf_form)) {
    remove(dev, kFormsToUpload);
    return K_STATE_MACHINE_DONE;
  }
  return K_STATE_MACHINE_NEXT;
}

Status state_upload_start(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  K_u64_list_t* list = upload_list(dev);
  // Forms are taken from the end, so ids 1, 4, 7 go out as 7, 4, 1. Each id is removed before its
  // upload, so none is tried twice and the loop ends.
  while (K_u64_list_count(list) > 0) {
    const size_t last = K_u64_list_count(list) - 1;
    uint64_t id = 0;
    K_u64_list_get_nth(list, last, &id);
    K_u64_list_remove_nth(list, last);
    const FormRow* form = form_by_id(*data(dev)->profile, id);
    const std::span<const uint8_t> bytes = form != nullptr ? form_data(dev, *form) : std::span<const uint8_t>();
    // An unknown id or a form without data is passed over, and the next one is tried in the same
    // call.
    if (bytes.empty()) continue;
    prepare_file_upload_data(dev, bytes, form->name);
    set_uint(dev, kFormIndex, id);  // the form in hand, named by a failure
    return K_STATE_MACHINE_NEXT;
  }
  remove(dev, kFormsToUpload);
  return K_STATE_MACHINE_DONE;
}

Status state_upload_post(void* arg, Status sub, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  if (sub == K_STATE_MACHINE_DONE) {
    // The reboot is only noted here, so the remaining forms can still be sent first.
    if (data(dev)->profile->form_upload_reboots) dev->needs_reboot = 1;
    *next = 5;
    return K_STATE_MACHINE_NEXT;
  }
  const FormRow* form = form_by_id(*data(dev)->profile, get_uint(dev, kFormIndex));
  const char* error = dev->result != nullptr ? K_hash_dict_get(dev->result, "error") : nullptr;
  // The sub-flow's error is copied first, because setting the new result may replace the entry it
  // points to.
  const std::string why = error != nullptr ? error : "";
  KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_ERROR, "Failed to upload form %s: %s",
                        form != nullptr ? form->name : "", why.c_str());
  return K_STATE_MACHINE_ERROR;
}

}  // namespace
}  // namespace kd::rba

extern "C" {

using namespace kd::rba;

KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_upload(void) noexcept {
  return build("Upload file", 0,
               {{1, "Verifying data", up_start},
                {2, "Sending data", up_send},
                {3, "Parsing fast response", up_chunk_ack},
                {4, "Parsing final response", up_final}});
}

KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_upload_file(void) noexcept {
  return build("Upload file", 0,
               {{1, "Starting file upload", file_start},
                {2, "Display wait message", nullptr, KD_dev_rba_flow_display_string,
                 wait_message_pre},
                {3, "Uploading", nullptr, KD_dev_rba_flow_upload},
                {4, "Rebooting", nullptr, KD_dev_rba_flow_reboot, reboot_pre}});
}

// Steps 2 and 3 repeat per form to check, steps 5 and 6 per form to upload. The flow ends in step
// 4 when nothing is needed, or in step 5 once the list is empty.
KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_upload_forms(void) noexcept {
  return build("Upload forms", 0,
               {{1, "Starting form upload", forms_start},
                {2, "Requesting existing forms", state_check_start},
                {3, "Parsing response", state_check_process},
                {4, "Determining what forms need uploading", state_determine},
                {5, "Preparing form data", state_upload_start},
                {6, "Uploading", nullptr, KD_dev_rba_flow_upload, nullptr, state_upload_post}});
}

}  // extern "C"
