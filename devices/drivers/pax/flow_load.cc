// "Device load": the EMV configuration files in a ZIP archive, uploaded in base64 chunks, then
// the load id and a reset. "Set load id" stores the load record's id in the terminal's "Trailer"
// variable, "Get load id" reads it back.

#include <algorithm>
#include <cstdlib>
#include <string>

#include "drivers/pax/driver.h"
#include "drivers/pax/load_xml.h"
#include "drivers/pax/messages.h"
#include "kbase/buf.h"
#include "kbase/codec.h"
#include "kbase/store.h"
#include "kdevices/kd_load.h"
#include "kdevices/kd_log.h"
#include "kdevices/kd_msg.h"
#include "kdevices/zip.h"

namespace kd::pax {
namespace {

using Status = K_state_machine_status_t;
// Shared by the set and get flows, so that the id read back is the one a load stored.
constexpr const char* kLoadidVariable = "Trailer";
// A multiple of 3, so a full chunk encodes to 4000 base64 characters without padding; only the
// last chunk can end in "=".
constexpr size_t kChunk = 3000;  // archive bytes per upload request
constexpr int64_t kChunkMs = 5000, kLastChunkMs = 30000;
constexpr int kMsgLoading = 64;

// Clean-up for an archive still in the state store, as when a flow ends before finish_archive has
// taken it out.
void cancel_zip(void* p) { KD_zip_cancel(static_cast<KD_zip_t*>(p)); }
void free_upload(void* p) { K_buf_destroy(static_cast<K_buf_t*>(p)); }

// Null when the key is absent. The store keeps ownership, so callers must not free the result. The
// cast is unchecked: T must be the type that setup_load stored under that key.
template <class T>
T* stored(KD_dev_t* dev, uint64_t key) {
  void* p = nullptr;
  return K_store_get_ptr(dev->state, key, &p) ? static_cast<T*>(p) : nullptr;
}

bool notice_pre(void* arg, Status*, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  // The display flow takes its text from kMessage, so it has to be set before that flow sends its
  // request.
  set_str(dev, kMessage, KD_msg_to_string_dev(dev, static_cast<KD_msg_t>(kMsgLoading)));
  return true;
}

Status notice_post(void*, Status sub, uint64_t*) {
  // A notice that fails ends the load before anything is generated or sent.
  return sub == K_STATE_MACHINE_DONE ? K_STATE_MACHINE_NEXT : K_STATE_MACHINE_ERROR;
}

Status setup_load(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  // The store owns both objects from here and has the function that releases each. The archive
  // collects the XML files, and the buffer later holds the finished bytes for the chunks.
  K_store_set_ptr(dev->state, kZip, KD_zip_create(), cancel_zip);
  K_store_set_ptr(dev->state, kUploadData, K_buf_create(0), free_upload);
  set_uint(dev, kUploadOffset, 0);
  return K_STATE_MACHINE_NEXT;
}

// Common end of the three generating steps: logs the XML at debug level and adds it to the archive
// under `name`. It needs the archive that setup_load put in the store.
Status add_file(KD_dev_t* dev, const char* name, const char* what, const std::string& xml) {
  KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "%s (%s):\n%s", what, name, xml.c_str());
  KD_zip_add(stored<KD_zip_t>(dev, kZip), name, xml.data(), xml.size());
  return K_STATE_MACHINE_NEXT;
}

Status state_gen_capks(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  return add_file(dev, "capk.xml", "EMV CAPKs XML", capk_xml(dev));
}
Status state_gen_contact(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  return add_file(dev, "emvparam.xml", "EMV Contact XML", contact_xml(dev));
}
Status state_gen_contactless(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  return add_file(dev, "clssparam.xml", "EMV Cless XML", cless_xml(dev));
}

Status finish_archive(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  // Taking the archive out of the store, and not just reading it, keeps cancel_zip from running
  // later on a handle that was already finished.
  auto* zip = static_cast<KD_zip_t*>(K_store_take_ptr(dev->state, kZip));
  size_t len = 0;
  uint8_t* bytes = zip != nullptr ? KD_zip_finish(zip, &len) : nullptr;
  K_buf_t* upload = stored<K_buf_t>(dev, kUploadData);
  // A missing archive, an empty result and a missing buffer end the same way, as "not loaded".
  // Here `bytes` may be null, which free accepts.
  if (bytes == nullptr || len == 0 || upload == nullptr) {
    free(bytes);
    KD_dev_pax_set_result(dev, KD_RESULT_DEVICENOTLOADED, "Could not generate EMV loading data");
    return K_STATE_MACHINE_ERROR;
  }
  K_buf_add(upload, bytes, len);
  free(bytes);
  return K_STATE_MACHINE_NEXT;
}

// Sends one slice as offset FS base64 FS flag, the flag being "1" while more follows. An archive
// of 7000 bytes goes out as offsets 0, 3000 and 6000, with 3000, 3000 and 1000 bytes and the flags
// 1, 1 and 0.
Status send_chunk(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const K_buf_t* upload = stored<K_buf_t>(dev, kUploadData);
  const size_t total = upload != nullptr ? K_buf_len(upload) : 0;
  const size_t offset = get_uint(dev, kUploadOffset);
  // The inner min keeps the unsigned subtraction from wrapping if the offset were past the end.
  const size_t n = std::min(kChunk, total - std::min(offset, total));
  char* b64 = K_base64_encode(K_buf_data(upload) + offset, n);
  const bool more = offset + n < total;
  // The offset counts archive bytes, not base64 characters.
  const std::string data =
      std::to_string(offset) + kFs + (b64 != nullptr ? b64 : "") + kFs + (more ? "1" : "0");
  free(b64);
  // Sent without `request`, which would start the timer with the command table's interval; the
  // wait here depends on whether this is the last chunk.
  KD_dev_pax_add_message(dev, "A18", data.data(), data.size());
  // The offset moves on at sending, so when the reply comes it already tells receive_chunk whether
  // anything is left.
  set_uint(dev, kUploadOffset, offset + n);
  start_op_timer(dev, more ? kChunkMs : kLastChunkMs);
  return K_STATE_MACHINE_NEXT;
}

Status receive_chunk(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  K_parser_t* p = take_response(dev, "A19");
  if (p == nullptr) return K_STATE_MACHINE_WAIT;
  // Stopped only once a reply is there; send_chunk starts it anew for the next slice.
  K_event_timer_stop(dev->op_timer);
  const int ok = KD_dev_pax_process_generic_response(dev, p, "Upload EMV Config");
  K_parser_destroy(p);
  if (!ok) return K_STATE_MACHINE_ERROR;
  const K_buf_t* upload = stored<K_buf_t>(dev, kUploadData);
  // Goes back to step 7, send_chunk in the table of KD_dev_pax_flow_load, so this number must
  // change with the table. With 7000 bytes the offsets 3000 and 6000 loop, and 7000 goes on to
  // step 9.
  if (upload != nullptr && get_uint(dev, kUploadOffset) < K_buf_len(upload)) *next = 7;
  return K_STATE_MACHINE_NEXT;
}

Status step_post(void*, Status sub, uint64_t*) {
  // If the id cannot be stored the load fails here, and the closing reset of step 10 is not
  // reached.
  return sub == K_STATE_MACHINE_DONE ? K_STATE_MACHINE_NEXT : K_STATE_MACHINE_ERROR;
}

Status send_set_loadid(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const char* id = KD_load_get_emvfield(dev->load, "", KD_LOAD_FIELD_LOADID, false);
  request(dev, "A04",
          set_variable_data(kLoadidVariable, format_loadid_for_save(id != nullptr ? id : "")));
  return K_STATE_MACHINE_NEXT;
}

Status receive_set_loadid(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  K_parser_t* p = take_response(dev, "A05");
  if (p == nullptr) return K_STATE_MACHINE_WAIT;
  K_event_timer_stop(dev->op_timer);
  const int ok = KD_dev_pax_process_generic_response(dev, p, "Set loadid");
  K_parser_destroy(p);
  // Ends with DONE and not NEXT, which step_post needs to see when this flow runs inside the load.
  return ok ? K_STATE_MACHINE_DONE : K_STATE_MACHINE_ERROR;
}

Status send_get_loadid(void* arg, uint64_t*) {
  request(dev_of(arg), "A02", get_variable_data(kLoadidVariable));
  return K_STATE_MACHINE_NEXT;
}

Status receive_get_loadid(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  K_parser_t* p = take_response(dev, "A03");
  if (p == nullptr) return K_STATE_MACHINE_WAIT;
  K_event_timer_stop(dev->op_timer);
  if (!KD_dev_pax_process_generic_response(dev, p, "Get loadid")) {
    // This path returns early and must release the parser itself.
    K_parser_destroy(p);
    return K_STATE_MACHINE_ERROR;
  }
  // The id is copied into a string before the parser is destroyed, since the reply text belongs to
  // the parser.
  const std::string id = format_loadid_from_read(read_variable_reply(rest_of(p)));
  K_parser_destroy(p);
  put(dev, "loadid", id.c_str());
  return K_STATE_MACHINE_DONE;
}

}  // namespace
}  // namespace kd::pax

extern "C" {

// Serves as an operation of its own and as step 9 of the load. It reads the id from the load
// record, not from the state store.
K_state_machine_t* KD_dev_pax_flow_set_loadid(void) noexcept {
  return kd::build("Set load id", kd::pax::kMachineFlags,
                   {{1, "Sending request", kd::pax::send_set_loadid},
                    {2, "Processing response", kd::pax::receive_set_loadid}});
}

K_state_machine_t* KD_dev_pax_flow_load(void) noexcept {
  using namespace kd::pax;
  // The order carries the data: step 2 creates the archive, 3 to 5 fill it, 6 turns it into bytes,
  // and 7 and 8 repeat until all is sent. The id is stored only after the last chunk is accepted,
  // so a failed upload leaves the terminal's stored id as it was.
  return kd::build("Device load", kMachineFlags,
                   {{1, "Display wait message", nullptr, KD_dev_pax_flow_display_string, notice_pre,
                     notice_post},
                    {2, "Setting up loading parameters", setup_load},
                    {3, "Generating CAPks", state_gen_capks},
                    {4, "Generating EMV Contact", state_gen_contact},
                    {5, "Generating EMV Contactless", state_gen_contactless},
                    {6, "Preparing to upload configuration data", finish_archive},
                    {7, "Sending configuration data to device", send_chunk},
                    {8, "Processing configuration data send response", receive_chunk},
                    {9, "Storing Load id", nullptr, KD_dev_pax_flow_set_loadid, nullptr, step_post},
                    {10, "Finishing operation", nullptr, KD_dev_pax_flow_reset}});
}

K_state_machine_t* KD_dev_pax_flow_get_loadid(void) noexcept {
  return kd::build("Get load id", kd::pax::kMachineFlags,
                   {{1, "Sending request", kd::pax::send_get_loadid},
                    {2, "Processing response", kd::pax::receive_get_loadid}});
}

}  // extern "C"
