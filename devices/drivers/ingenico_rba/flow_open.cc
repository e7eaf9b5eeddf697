// The connection-level flows: open, IP-client open, reopen after a reboot, heartbeat, close.

#include <string>

#include "drivers/ingenico_rba/driver.h"
#include "drivers/ingenico_rba/flow_reset.h"
#include "drivers/ingenico_rba/flow_util.h"
#include "drivers/ingenico_rba/flows.h"
#include "drivers/ingenico_rba/messages.h"
#include "kbase/hash_dict.h"

namespace kd::rba {
namespace {

// One second for the status request after a reboot.
constexpr int64_t kReopenStatusMs = 1000;

// The flag is kept in the driver data and not in the flow data, so it carries over from one open
// to the next.
bool forms_checked(void* arg) { return data(dev_of(arg))->forms_checked != 0; }

// The opposite of check_swap_pre: a device whose forms are not yet checked is asked for its
// information, while a known one is only checked for a swap.
bool state_device_info_pre(void* arg, Status*, uint64_t*) { return !forms_checked(arg); }

// Versions below the profile's limit end the whole open here, successfully, without the language,
// pole and forms steps. The version is compared only after the device information step has
// succeeded.
Status state_device_info_post(void* arg, Status sub, uint64_t*) {
  if (sub != K_STATE_MACHINE_DONE) return sub;
  const KD_rba_data_t* d = data(dev_of(arg));
  return d->version < d->profile->short_open_below ? K_STATE_MACHINE_DONE : K_STATE_MACHINE_NEXT;
}

// Waits for a card left in the terminal if a reset was sent, and on older versions in any case.
bool state_remove_card_pre(void* arg, Status*, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const KD_rba_data_t* d = data(dev);
  return get_bool(dev, kResetSent) || d->version < d->profile->removal_wait_below;
}

bool check_swap_pre(void* arg, Status*, uint64_t*) { return forms_checked(arg); }

// Ends the open early when the forms were checked before, so the settings and the forms are
// written once and not at each open.
Status need_upload(void* arg, uint64_t*) {
  return forms_checked(arg) ? K_STATE_MACHINE_DONE : K_STATE_MACHINE_NEXT;
}

// The forms are checked once the settings and the forms steps both succeeded: a failed write or
// upload leaves the flag clear, so that the next open tries again.
Status forms_post(void* arg, Status sub, uint64_t*) {
  // A failed upload is passed on unchanged, with the flag still clear.
  if (sub != K_STATE_MACHINE_DONE) return sub;
  data(dev_of(arg))->forms_checked = 1;
  return K_STATE_MACHINE_NEXT;
}

Status ipclient_info_post(void* arg, Status sub, uint64_t*) {
  if (sub != K_STATE_MACHINE_DONE) return sub;
  KD_dev_t* dev = dev_of(arg);
  // The serial number is copied from the device information to the result. The key is present even
  // if the number is unknown, with an empty value then.
  const char* serial = dev->info != nullptr ? K_hash_dict_get(dev->info, "serialnum") : nullptr;
  K_hash_dict_insert(dev->result, "serialnum", serial != nullptr ? serial : "");
  return K_STATE_MACHINE_NEXT;
}

// Sends the status request for both the heartbeat and the reopen, which differ only in how long
// they wait; status_wait takes the reply for both.
Status status_send(KD_dev_t* dev, int64_t ms) {
  request(dev, kStatusRequest, ms);
  return K_STATE_MACHINE_NEXT;
}

// The content of the reply is ignored: an 11 message of any kind shows that the terminal answers.
Status status_wait(void* arg, uint64_t*) {
  std::string body;
  return take_reply(dev_of(arg), 11, &body) ? K_STATE_MACHINE_NEXT : K_STATE_MACHINE_WAIT;
}

Status reset_start(void* arg, uint64_t*) { return status_send(dev_of(arg), kReopenStatusMs); }
Status state_start(void* arg, uint64_t*) { return status_send(dev_of(arg), kRequestMs); }

// The open: reset and device information, the wait for a card left in, then the checks and
// the forms.
const StateRow kOpenRows[] = {
    {1, "Issuing reset", nullptr, KD_dev_rba_flow_reset_open, nullptr, nullptr,
     KD_dev_rba_cleanup_reset_check},
    {2, "Getting device information", nullptr, KD_dev_rba_flow_deviceinfo, state_device_info_pre,
     state_device_info_post},
    {3, "Waiting for card removal", nullptr, KD_dev_rba_flow_remove_card_check,
     state_remove_card_pre},
    {4, "Checking if device was swapped", nullptr, KD_dev_rba_flow_check_swapped, check_swap_pre},
    {5, "Setting language", nullptr, KD_dev_rba_flow_set_lang},
    {6, "Clearing pole display", nullptr, KD_dev_rba_flow_clear_pole},
    {7, "Checking if the device needs forms uploaded", need_upload},
    {9, "Configuring device settings", nullptr, KD_dev_rba_flow_configure_settings},
    {10, "Uploading forms", nullptr, KD_dev_rba_flow_upload_forms, nullptr, forms_post}};
// An index into the table, counted from 0, not a row id: index 2 is the row with id 3. Adding or
// removing a row ahead of the removal wait means changing this number.
constexpr size_t kOpenRemovalRow = 2;

}  // namespace

// Gives the rows with ids 1 and 2. Together with open_rows_after_removal it covers the whole table
// except the removal wait, for a caller that handles the removal in its own way.
std::span<const StateRow> open_rows_before_removal() noexcept {
  return std::span(kOpenRows).first(kOpenRemovalRow);
}

// Starts one past the removal row, at index 3, which is the swap check with id 4.
std::span<const StateRow> open_rows_after_removal() noexcept {
  return std::span(kOpenRows).subspan(kOpenRemovalRow + 1);
}

}  // namespace kd::rba

extern "C" {

using namespace kd::rba;

KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_open(void) noexcept {
  return build("Device open", 0, kOpenRows);
}

// Only resets the terminal and reads its information; the serial number goes into the result, and
// no settings or forms are touched.
KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_open_ipclient(void) noexcept {
  return build("Device open - IP Client", 0,
               {{1, "Issuing reset", nullptr, KD_dev_rba_flow_reset_open},
                {2, "Getting device information", nullptr, KD_dev_rba_flow_deviceinfo, nullptr,
                 ipclient_info_post}});
}

// The status exchange comes first to make sure that the terminal answers again before its
// information is requested. The language is then set once more and a reset ends the flow.
KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_open_reboot(void) noexcept {
  return build("Device open - reboot", 0,
               {{1, "Sending status request", reset_start},
                {2, "Waiting for status response", status_wait},
                {3, "Getting device information", nullptr, KD_dev_rba_flow_deviceinfo},
                {4, "Setting language", nullptr, KD_dev_rba_flow_set_lang},
                {5, "reset", nullptr, KD_dev_rba_flow_reset}});
}

// Uses the ordinary request timeout; the flow succeeds as soon as any status reply arrives.
KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_heartbeat(void) noexcept {
  return build("Heartbeat", 0,
               {{1, "Sending status", state_start}, {2, "Waiting for status response", status_wait}});
}

// The reset comes last, after the card has been removed, so the customer is not left with a card
// in a terminal that has already been closed.
KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_close(void) noexcept {
  return build("Closing", 0,
               {{1, "Clearing pole display", nullptr, KD_dev_rba_flow_clear_pole},
                {2, "Waiting for card removal", nullptr, KD_dev_rba_flow_remove_card},
                {3, "Issuing reset", nullptr, KD_dev_rba_flow_reset_force}});
}

}  // extern "C"
