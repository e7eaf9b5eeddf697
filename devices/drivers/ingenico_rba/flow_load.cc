// The EMV configuration load: the AID processing table, the contact and contactless files, the
// contactless switch and the load id; a full load also writes the settings and the forms.

#include <string>

#include "drivers/ingenico_rba/driver.h"
#include "drivers/ingenico_rba/emv_xml.h"
#include "drivers/ingenico_rba/flow_payment.h"
#include "drivers/ingenico_rba/flow_util.h"
#include "drivers/ingenico_rba/flows.h"
#include "drivers/ingenico_rba/flows_security.h"
#include "drivers/ingenico_rba/message_io.h"
#include "drivers/ingenico_rba/messages.h"
#include "kbase/hash_dict.h"
#include "kbase/list.h"
#include "kdevices/kd_load.h"
#include "kdevices/kd_log.h"

namespace kd::rba {
namespace {

// Tells whether the load has contact EMV data. The list belongs to this function, so the count is
// taken before the list is destroyed.
bool has_rids(KD_dev_t* dev) {
  K_str_list_t* rids = dev->load != nullptr ? KD_load_get_rids(dev->load) : nullptr;
  const bool any = K_str_list_count(rids) > 0;
  K_str_list_destroy(rids);
  return any;
}

// The pointer refers to text inside dev->result and is good only while that result is unchanged.
// Without a result or an error the text is empty, never null.
const char* error_text(KD_dev_t* dev) {
  const char* e = dev->result != nullptr ? K_hash_dict_get(dev->result, "error") : nullptr;
  return e != nullptr ? e : "";
}

// ---- Device load ----

bool need_configure_pre(void* arg, Status*, uint64_t*) { return get_bool(dev_of(arg), kFull); }

// A load that is not full ends here, with the EMV configuration and the load id written but the
// forms left as they are.
Status need_full(void* arg, uint64_t*) {
  return get_bool(dev_of(arg), kFull) ? K_STATE_MACHINE_NEXT : K_STATE_MACHINE_DONE;
}

// ---- EMV AID processing ----

Status aid_start(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  // The table is needed if either kind of EMV is in use; only with neither is the step skipped as
  // done.
  return pay::can_emv_cless(dev) || has_rids(dev) ? K_STATE_MACHINE_NEXT : K_STATE_MACHINE_DONE;
}

Status aid_config(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const Profile& p = *data(dev)->profile;
  std::vector<bool> bypass;
  // One flag per AID row, in the order of the profile's table. aid_processing_request receives the
  // same profile and has only the position to match them by, so no row may be left out.
  for (const AidRow& row : p.aids) {
    bypass.push_back(
        truthy(KD_load_get_emvfield(dev->load, row.aid, KD_LOAD_FIELD_PINBYPASS_ALLOWED, false)));
  }
  request(dev, aid_processing_request(p, data(dev)->version, bypass));
  return K_STATE_MACHINE_NEXT;
}

// The same confirmation as for other settings written this way: a 60 reply that starts with '2'.
// Anything else, an empty body included, fails the load.
Status aid_process(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  std::string body;
  if (!take_reply(dev, 60, &body)) return K_STATE_MACHINE_WAIT;
  if (!body.empty() && body[0] == '2') return K_STATE_MACHINE_NEXT;
  KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_ERROR, "Could not configure PIN Bypass");
  return K_STATE_MACHINE_ERROR;
}

// ---- EMVCONTACT.XML ----

Status contact_start(void* arg, uint64_t*) {
  // Without RIDs there is nothing to put in the file, and ending as done lets the load go on to
  // the contactless part.
  return has_rids(dev_of(arg)) ? K_STATE_MACHINE_NEXT : K_STATE_MACHINE_DONE;
}

// Sets the file up for KD_dev_rba_flow_upload, which takes no arguments and runs as the next row.
// The length is that of the string, without a terminating zero.
void park_file(KD_dev_t* dev, const std::string& text, const char* name) {
  prepare_file_upload_data(
      dev, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), name);
}

Status contact_gen(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const std::string xml = gen_contact_xml(dev->load);
  KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "EMV Contact XML:\n%s", xml.c_str());
  park_file(dev, xml, "EMVCONTACT.XML");
  return K_STATE_MACHINE_NEXT;
}

// The common end of each file upload. Success moves on to the next row, which for contactless
// generates the second file; any other outcome of the upload becomes a device error with the
// upload's own error text attached.
Status upload_post(KD_dev_t* dev, Status sub, const char* failure) {
  if (sub == K_STATE_MACHINE_DONE) {
    // The flag is only ever set here, so an upload that needs no reboot does not cancel one asked
    // for earlier.
    if (data(dev)->profile->emv_upload_reboots) dev->needs_reboot = 1;
    return K_STATE_MACHINE_NEXT;
  }
  // Copied first, because error_text points into the result that the next line changes.
  const std::string why = error_text(dev);
  KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_ERROR, "%s: %s", failure, why.c_str());
  return K_STATE_MACHINE_ERROR;
}

Status contact_upload_post(void* arg, Status sub, uint64_t*) {
  return upload_post(dev_of(arg), sub, "Failed to upload EMV contact configuration");
}

// ---- EMVCLESS.XML and EMVCLPR.XML ----

Status cless_start(void* arg, uint64_t*) {
  // A device without contactless EMV skips both files and still counts as a success.
  return pay::can_emv_cless(dev_of(arg)) ? K_STATE_MACHINE_NEXT : K_STATE_MACHINE_DONE;
}

// Produces either of the two contactless files. The flag selects the name and the content
// together, so a file cannot be uploaded under the other one's name.
Status cless_gen(KD_dev_t* dev, bool pan_retrieval) {
  const char* name = pan_retrieval ? kClessNamePanRetrieval : kClessName;
  const std::string xml = gen_cless_xml(dev, pan_retrieval);
  KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "EMV Cless XML (%s):\n%s", name, xml.c_str());
  park_file(dev, xml, name);
  return K_STATE_MACHINE_NEXT;
}

Status cless_gen_plain(void* arg, uint64_t*) { return cless_gen(dev_of(arg), false); }
Status cless_gen_pan_retrieval(void* arg, uint64_t*) { return cless_gen(dev_of(arg), true); }

Status cless_upload_post(void* arg, Status sub, uint64_t*) {
  return upload_post(dev_of(arg), sub, "Failed to upload EMV cless configuration");
}

// The load id comes after the EMV steps: an error in one of them ends the load before the id is
// stored, so the terminal does not report a configuration it did not get in full. Row 1 and row 9
// belong to a full load only, the first through its precondition and the last through the check in
// row 8.
const StateRow kLoadRows[] = {
    {1, "Configuring device settings", nullptr, KD_dev_rba_flow_configure_settings,
     need_configure_pre},
    {2, "Display wait message", nullptr, KD_dev_rba_flow_display_string, loading_message_pre},
    {3, "Configuring EMV AID processing", nullptr, KD_dev_rba_flow_configure_emv_aid_processing},
    {4, "Uploading EMV contact configuration", nullptr, KD_dev_rba_flow_upload_emv_contact},
    {5, "Uploading EMV contactless configuration", nullptr, KD_dev_rba_flow_upload_emv_cless},
    {6, "Configuring contactless", nullptr, KD_dev_rba_flow_configure_cless},
    {7, "Storing Loadid", nullptr, KD_dev_rba_flow_set_loadid},
    {8, "Checking if the device needs full load", need_full},
    {9, "Uploading forms", nullptr, KD_dev_rba_flow_upload_forms}};

}  // namespace

// The table has static storage, so the span stays valid for any caller.
std::span<const StateRow> load_rows() noexcept { return kLoadRows; }

}  // namespace kd::rba

extern "C" {

using namespace kd::rba;

// Runs the same rows that load_rows hands out, so a change to the table reaches both.
KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_load(void) noexcept {
  return build("Device load", 0, load_rows());
}

// Checks whether the table is needed, sends it, then waits for the confirmation. The send and the
// wait are separate states because the reply arrives later.
KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_configure_emv_aid_processing(void) noexcept {
  return build("Configure contactless", 0,
               {{1, "Configuring EMV AID processing", aid_start},
                {2, "Configuring EMV AID processing", aid_config},
                {3, "Configuring EMV AID processing", aid_process}});
}

// The file is generated right before the upload row, which sends whatever was prepared last.
KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_upload_emv_contact(void) noexcept {
  return build("Upload EMV contact configuration", 0,
               {{1, "Starting EMV contact configuration upload", contact_start},
                {2, "Generating EMV contact configuration", contact_gen},
                {3, "Uploading", nullptr, KD_dev_rba_flow_upload, nullptr, contact_upload_post}});
}

// Two rounds of generate and upload, one for each file. They cannot be merged, since one prepared
// file is uploaded at a time, and a failure in the first round ends the flow before the second
// file is generated.
KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_upload_emv_cless(void) noexcept {
  return build("Upload EMV contactless configuration", 0,
               {{1, "Starting EMV contactless configuration upload", cless_start},
                {2, "Generating EMV contactless configuration", cless_gen_plain},
                {3, "Uploading", nullptr, KD_dev_rba_flow_upload, nullptr, cless_upload_post},
                {4, "Generating EMV contactless pan retrieval configuration",
                 cless_gen_pan_retrieval},
                {5, "Uploading", nullptr, KD_dev_rba_flow_upload, nullptr, cless_upload_post}});
}

}  // extern "C"
