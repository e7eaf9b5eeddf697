// The Augusta's EMV configuration load: the reader's CA public keys, terminal data and AIDs are
// deleted and loaded again from the device's load record, one request at a time.

#include <string>

#include "drivers/idtech_nga/augusta_driver.h"
#include "drivers/idtech_nga/emv_config.h"
#include "kbase/buf.h"
#include "kdevices/kd_load.h"
#include "kdevices/kd_log.h"

namespace kd::idtech {
namespace {


// Replaces the reader's EMV configuration in a fixed order: CA public keys, terminal data, then
// AIDs, each group deleted before it is loaded. The top flow chains one sub-flow per step; the two
// record loops send the current record, wait for its ack and advance a pair of index keys until
// the records run out. The stored load id is emptied first and written again when the AID loop
// ends, so a load that stops halfway leaves it empty. The ack states share one template that takes
// the operation's name, the state's own id and an optional NAK code to accept.
template <const char* Op, uint64_t Own, uint16_t Accepted>
K_state_machine_status_t load_ack(void* arg, uint64_t* next) {
  // Accepted 0 stands for no accepted NAK. The choice is made at compile time, so 0 itself is not
  // passed on as a code to accept.
  if constexpr (Accepted != 0) {
    return augusta_receive_empty(dev_of(arg), next, Op, Own, {Accepted});
  } else {
    return augusta_receive_empty(dev_of(arg), next, Op, Own);
  }
}

// Named arrays rather than literals, because a string literal cannot be a template argument and
// load_ack takes these names as one.
constexpr char kOpClearCapks[] = "clear capks response";
constexpr char kOpClearTerminal[] = "clear terminal response";
constexpr char kOpClearAids[] = "clear aids response";
constexpr char kOpCapk[] = "receive EMV CAPK load response";
constexpr char kOpTermConfig[] = "receive set term config response";
constexpr char kOpTerminal[] = "receive EMV terminal load response";

K_state_machine_status_t load_start(void* arg, uint64_t*) {
  // Emptied before the first delete: from then on the reader's content no longer matches the old
  // id.
  set_info(dev_of(arg), "loadid", "");
  return K_STATE_MACHINE_NEXT;
}

// A record request: the writer's result decides.
K_state_machine_status_t send_record(KD_dev_t* dev, const char* cmd, bool capk, uint64_t* next) {
  K_buf_t* b = K_buf_create(512);
  K_buf_add_str(b, cmd);
  // The writer appends the record that the two index keys point at, behind the command already in
  // the buffer. Its result says whether there was a record or which list has ended.
  const int r = capk ? KD_idtech_write_capk(b, dev, kLoadRidIndex, kLoadCapkIndex)
                     : KD_idtech_write_aid(b, dev, kLoadRidIndex, kLoadAidIndex);
  K_state_machine_status_t s = K_STATE_MACHINE_NEXT;
  switch (r) {
    case kItemWritten:
      // Key records carry this fixed tail after the writer's data; AID records go out as written.
      if (capk) K_buf_add_str(b, "0000");
      augusta_send(dev, std::string(reinterpret_cast<const char*>(K_buf_data(b)), K_buf_len(b)));
      break;
    // The inner list has ended and nothing was sent, so the flow skips receive state 3, which
    // would wait for a reply to no request, and goes to state 4 to advance.
    case kItemInnerEnd:
      *next = 4;
      break;
    case kItemOuterEnd:
      s = K_STATE_MACHINE_DONE;
      // The AID loop can end here as well as in aid_next, so both places store the load id. The
      // CAPK loop does not store it, as the terminal data and AIDs are still to come.
      if (!capk) KD_idtech_store_loadid(dev);
      break;
    default:
      s = K_STATE_MACHINE_ERROR;
      break;
  }
  K_buf_destroy(b);
  return s;
}

// Drops any position left by an earlier load, so that the loop begins at the first record.
K_state_machine_status_t capk_clear_counters(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  remove_key(dev, kLoadRidIndex);
  remove_key(dev, kLoadCapkIndex);
  return K_STATE_MACHINE_NEXT;
}

K_state_machine_status_t capk_load_current(void* arg, uint64_t* next) {
  return send_record(dev_of(arg), augusta_cmd::kLoadCapk, true, next);
}

// Jumps back to state 2 while there is a further key. With a single key the path is 2, 3, 4, done.
K_state_machine_status_t capk_next(void* arg, uint64_t* next) {
  if (!KD_idtech_increment_capk(dev_of(arg), kLoadRidIndex, kLoadCapkIndex)) return K_STATE_MACHINE_DONE;
  *next = 2;
  return K_STATE_MACHINE_NEXT;
}

// The RID index is shared with the CAPK loop, which has just run it to its end; without this
// removal the AID loop would begin from that position.
K_state_machine_status_t aid_clear_counters(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  remove_key(dev, kLoadRidIndex);
  remove_key(dev, kLoadAidIndex);
  return K_STATE_MACHINE_NEXT;
}

K_state_machine_status_t aid_load_current(void* arg, uint64_t* next) {
  return send_record(dev_of(arg), augusta_cmd::kLoadAid, false, next);
}

K_state_machine_status_t aid_receive(void* arg, uint64_t* next) {
  return augusta_receive_empty(dev_of(arg), next, "receive EMV AID load response", 3);
}

K_state_machine_status_t aid_next(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  // No further record means that all AIDs were acknowledged, the point at which the load id may be
  // stored.
  if (!KD_idtech_increment_aid(dev, kLoadRidIndex, kLoadAidIndex)) {
    KD_idtech_store_loadid(dev);
    return K_STATE_MACHINE_DONE;
  }
  *next = 2;
  return K_STATE_MACHINE_NEXT;
}

K_state_machine_status_t term_config(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const char* loa = KD_idtech_get_loa_id_hex(dev);
  // Both checks come before the request, so a missing configuration id or a refused CVM
  // configuration ends the flow with no configuration selected.
  if (loa == nullptr || !KD_idtech_validate_cvm_config(dev)) return K_STATE_MACHINE_ERROR;
  augusta_send(dev, std::string(augusta_cmd::kSelectConfig) + loa);
  return K_STATE_MACHINE_NEXT;
}

K_state_machine_status_t term_load(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  TermConfig flags{};
  // Fetched before the buffer is created, so this early return has nothing to free.
  if (!KD_idtech_get_term_config_contact(dev, &flags, false)) {
    KD_idtech_log_error(dev, KD_RESULT_GENERICFAIL,
                        "[Terminal] Could not retrieve overall teriminal config id");
    return K_STATE_MACHINE_ERROR;
  }
  K_buf_t* b = K_buf_create(512);
  K_buf_add_str(b, augusta_cmd::kLoadTerminal);
  const bool ok = KD_idtech_write_terminal(b, dev, &flags);
  // The text is copied into a string for the call, which is why the buffer can be destroyed right
  // after on both outcomes.
  if (ok) augusta_send(dev, std::string(reinterpret_cast<const char*>(K_buf_data(b)), K_buf_len(b)));
  K_buf_destroy(b);
  return ok ? K_STATE_MACHINE_NEXT : K_STATE_MACHINE_ERROR;
}

K_state_machine_t* clear_capks() {
  // The template's 2 must equal the row's id, since a reply that asks to wait reruns that id. NAK
  // 0xF204 counts as success here, so the load goes on.
  return augusta_build("clear capks",
                       {{1, "Requesting clear capks", augusta_send_state<augusta_cmd::kDeleteCapks>},
                        {2, "Receiving clear capks acknowledgement", load_ack<kOpClearCapks, 2, 0xF204>}});
}

K_state_machine_t* load_capks() {
  return augusta_build("load EMV CAPKs",
                       {{1, "Clearing counters for CAPK loop", capk_clear_counters},
                        {2, "Load current CAPK", capk_load_current},
                        {3, "Receive load CAPK response", load_ack<kOpCapk, 3, 0>},
                        {4, "Goto next CAPK", capk_next}});
}

K_state_machine_t* clear_terminal() {
  // NAK 0xF201 is accepted: the open flow reads the same code as no terminal data loaded, and then
  // there is nothing to delete.
  return augusta_build(
      "clear EMV terminal",
      {{3, "Requesting clear EMV terminal", augusta_send_state<augusta_cmd::kDeleteTerminal>},
       {4, "Receiving clear EMV terminal acknowledgement", load_ack<kOpClearTerminal, 4, 0xF201>}});
}

K_state_machine_t* load_terminal() {
  // The configuration is selected and acknowledged before its data is sent. Neither ack accepts a
  // NAK, so a refusal ends the load.
  return augusta_build("load EMV terminal",
                       {{1, "Setting overall terminal config", term_config},
                        {2, "Receiving set term config response", load_ack<kOpTermConfig, 2, 0>},
                        {3, "Loading terminal EMV data", term_load},
                        {4, "Receiving terminal load response", load_ack<kOpTerminal, 4, 0>}});
}

K_state_machine_t* clear_aids() {
  return augusta_build(
      "clear EMV aids",
      {{5, "Requesting clear EMV aids", augusta_send_state<augusta_cmd::kDeleteAids>},
       {6, "Receiving clear EMV aids acknowledgement", load_ack<kOpClearAids, 6, 0xF200>}});
}

K_state_machine_t* load_aids() {
  return augusta_build("load EMV AIDs", {{1, "Clearing counters for AID loop", aid_clear_counters},
                                         {2, "Loading current AID", aid_load_current},
                                         {3, "Receiving load AID response", aid_receive},
                                         {4, "Goto next AID", aid_next}});
}

}  // namespace

// Id 7 stands first in the table because the load id must be emptied before the first delete. Ids
// count within their own table: the sub-flows reuse 1 to 6 without clashing with these.
K_state_machine_t* KD_augusta_flow_load() noexcept {
  return augusta_build("EMV load", {{7, "Forgetting the load id", load_start},
                                    {1, "Clearing EMV CAPK's", nullptr, clear_capks},
                                    {2, "Loading EMV CAPK's", nullptr, load_capks},
                                    {3, "Clearing EMV terminal", nullptr, clear_terminal},
                                    {4, "Loading EMV terminal", nullptr, load_terminal},
                                    {5, "Clearing EMV AID's", nullptr, clear_aids},
                                    {6, "Loading EMV AID's", nullptr, load_aids}});
}

}  // namespace kd::idtech
