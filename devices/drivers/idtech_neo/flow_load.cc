// "Device load": the reader polls on demand, what an earlier load left is cleared, then either
// the magnetic-stripe configuration alone (a record without an LOA id) or the terminal data, the
// CA public keys and the AIDs go in.

#include <string>
#include <vector>

#include "drivers/idtech_neo/config_tables.h"
#include "drivers/idtech_neo/driver.h"
#include "drivers/idtech_neo/load_records.h"
#include "kbase/codec.hpp"
#include "kbase/hash_dict.h"
#include "kbase/list.h"
#include "kdevices/kd_load.h"
#include "kdevices/kd_log.h"

namespace kd::neo {
namespace {

constexpr uint16_t kCmdPollMode = 0x0101;
constexpr uint16_t kCmdClessConfig = 0x0400;
constexpr uint16_t kCmdContactConfig = 0x6006;
constexpr uint16_t kCmdClearClessConfig = 0x0409;
constexpr uint16_t kCmdClearContactConfig = 0x6005;
constexpr uint16_t kCmdClearClessCapks = 0xD005;
// The AR3 words differ from the others in the low byte alone, D025 against D005 and D023 against
// D003. The command byte is 0xD0 in both cases, so one receive step serves both.
constexpr uint16_t kCmdClearClessCapksAr3 = 0xD025;
constexpr uint16_t kCmdClearContactCapks = 0x6009;
constexpr uint16_t kCmdClearContactAids = 0x6002;
constexpr uint16_t kCmdDisableClessAid = 0x0404;
constexpr uint16_t kCmdSetLoa = 0x6016;
constexpr uint16_t kCmdContactCapk = 0x600A;
constexpr uint16_t kCmdClessCapk = 0xD003;
constexpr uint16_t kCmdClessCapkAr3 = 0xD023;
// Clearing the contactless configuration gets 16 seconds of its own; the other requests here leave
// the time limit to request.
constexpr int64_t kClearClessMs = 16000;

bool cless_only(void* arg) { return has_trait(rec(arg).model, kClessOnly); }
bool ar3(void* arg) { return rec(arg).protocol == Protocol::kAr3; }

// The result may be null or empty, and both mean that there is no id. pre_msr and check_road must
// test it alike: the first chooses the stripe load and the second ends the flow after it.
const char* loa_id(KD_dev_t* dev) {
  return KD_load_get_emvfield(dev->load, "", KD_LOAD_FIELD_LOA_ID, false);
}

// A table sent as its TLV bytes (contactless messages) or with its count first (contact ones).
Status send_table(KD_dev_t* dev, uint32_t type, uint16_t word, bool counted, const char* what) {
  std::vector<uint8_t> tlvs;
  size_t count = 0;
  std::string error;
  if (!load_table(dev, nullptr, 0, type, &tlvs, &count, &error)) {
    log_error(dev, KD_RESULT_GENERICFAIL, "Failed to %s: %s", what, error.c_str());
    return K_STATE_MACHINE_ERROR;
  }
  if (counted) {
    // The count goes in front as two bytes, low byte first, so 300 entries (0x012C) become 2C 01.
    // It can only be added now, because load_table finds it while filling the bytes.
    tlvs.insert(tlvs.begin(), {static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8)});
  }
  return request(dev, word, tlvs, what);
}

// A reply to a clear that may also answer "nothing to clear".
Status clear_reply(KD_dev_t* dev, uint8_t command, std::initializer_list<uint8_t> also,
                   const char* failed, bool own_code) {
  Frame f;
  const Status s = receive(dev, command, &f, failed);
  // A wait returns with the timer still running; it is stopped once a frame or a failure has come.
  if (s == K_STATE_MACHINE_WAIT) return s;
  K_event_timer_stop(dev->op_timer);
  if (s != K_STATE_MACHINE_NEXT) return s;
  // These statuses are accepted before status_result sees them, since it could map them to an
  // error although there was just nothing to clear.
  for (uint8_t ok : also) {
    if (f.status == ok) return K_STATE_MACHINE_NEXT;
  }
  const KD_result_t code = status_result(f.command, f.status);
  if (code == KD_RESULT_SUCCESS) return K_STATE_MACHINE_NEXT;
  // With own_code the caller gets the result that belongs to the reader's status, otherwise a
  // general failure. Clearing the contact AIDs is the one call here that asks for the first.
  log_error(dev, own_code ? code : static_cast<KD_result_t>(KD_RESULT_GENERICFAIL),
            "Failed to %s: %s", failed, status_name(data(dev)->protocol, f.command, f.status));
  return K_STATE_MACHINE_ERROR;
}

// ---- Poll mode, MSR configuration ----

bool pre_poll(void* arg, Status*, uint64_t*) {
  // The two CAPK preconditions call this with null for the last two arguments, so it must go on
  // ignoring them.
  return rec(arg).protocol == Protocol::kNeo1 || rec(arg).protocol == Protocol::kNeo2;
}

Status request_poll(void* arg, uint64_t*) {
  const uint8_t on_demand = 0x01;
  return request(dev_of(arg), kCmdPollMode, Bytes(&on_demand, 1), "set poll mode");
}

Status receive_poll(void* arg, uint64_t*) {
  return reply(dev_of(arg), kCmdPollMode >> 8, nullptr, "set poll mode");
}

bool pre_msr(void* arg, Status*, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const char* loa = loa_id(dev);
  // True runs the stripe configuration. False skips that sub machine, and check_road then lets the
  // terminal load go on.
  if (loa == nullptr || loa[0] == '\0') {
    KD_dev_log(dev, KD_LOGLEVEL_INFO, "No LOA ID found. Not loading EMV data.");
    return true;
  }
  KD_dev_log(dev, KD_LOGLEVEL_INFO, "Found LAO ID %s. Beginning terminal load.", loa);
  return false;
}

Status request_msr_cless(void* arg, uint64_t*) {
  return send_table(dev_of(arg), static_cast<uint32_t>(LoadType::kMsrCless), kCmdClessConfig, false,
                    "set msr config (contactless data)");
}
Status receive_msr_cless(void* arg, uint64_t*) {
  return reply(dev_of(arg), kCmdClessConfig >> 8, nullptr, "set msr config (contactless data)");
}
Status request_msr_contact(void* arg, uint64_t*) {
  // A contactless-only model is finished after the first half, and DONE ends the sub machine
  // without the contact table.
  if (cless_only(arg)) return K_STATE_MACHINE_DONE;
  return send_table(dev_of(arg), static_cast<uint32_t>(LoadType::kMsrContact), kCmdContactConfig,
                    true, "set msr config (contact data)");
}
Status receive_msr_contact(void* arg, uint64_t*) {
  return reply(dev_of(arg), kCmdContactConfig >> 8, nullptr, "set msr config (contact data)");
}

// The device's load id is the record's once the whole load went in.
Status store_loadid(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const char* id = KD_load_get_emvfield(dev->load, "", KD_LOAD_FIELD_LOADID, false);
  // The dictionary always gets a string: a record without a load id stores an empty one, which
  // replaces the id of an earlier load.
  K_hash_dict_insert(dev->info, "loadid", id != nullptr ? id : "");
  return K_STATE_MACHINE_DONE;
}

// The magnetic-stripe road ends the load here.
Status check_road(void* arg, uint64_t* next_id) {
  const char* loa = loa_id(dev_of(arg));
  // Calls store_loadid directly, whose DONE ends the whole load, so the terminal data, keys and
  // AIDs are not reached. With an id the flow simply moves on.
  return loa == nullptr || loa[0] == '\0' ? store_loadid(arg, next_id) : K_STATE_MACHINE_NEXT;
}

// ---- Clear ----

Status request_clear_cless_config(void* arg, uint64_t*) {
  return request(dev_of(arg), kCmdClearClessConfig, {}, "clear contactless config", kClearClessMs);
}
Status receive_clear_cless_config(void* arg, uint64_t*) {
  return reply(dev_of(arg), kCmdClearClessConfig >> 8, nullptr, "clear contactless config");
}
// Leaves out contactless-only models and AR3 readers. flow_load_terminal_data uses the same test
// for the contact configuration, so contact settings are cleared and loaded under one condition.
bool pre_clear_contact_config(void* arg, Status*, uint64_t*) {
  return !cless_only(arg) && !ar3(arg);
}
Status request_clear_contact_config(void* arg, uint64_t*) {
  return request(dev_of(arg), kCmdClearContactConfig, {}, "clear contact config");
}
Status receive_clear_contact_config(void* arg, uint64_t*) {
  // A status of 0x60 is taken as success next to the usual good status, so a reader with no
  // contact configuration does not stop the load.
  return clear_reply(dev_of(arg), 0x60, {0x60}, "clear contact config", false);
}
Status request_clear_cless_capks(void* arg, uint64_t*) {
  return request(dev_of(arg), ar3(arg) ? kCmdClearClessCapksAr3 : kCmdClearClessCapks, {},
                 "clear contactless CAPKs");
}
Status receive_clear_cless_capks(void* arg, uint64_t*) {
  return clear_reply(dev_of(arg), 0xD0, {0x4B, 0x60}, "clear contactless CAPKs", false);
}
bool pre_not_cless_only(void* arg, Status*, uint64_t*) { return !cless_only(arg); }
Status request_clear_contact_capks(void* arg, uint64_t*) {
  return request(dev_of(arg), kCmdClearContactCapks, {}, "clear contact CAPKs");
}
Status receive_clear_contact_capks(void* arg, uint64_t*) {
  return clear_reply(dev_of(arg), 0x60, {0x4B, 0x60}, "clear contact CAPKs", false);
}
Status receive_cless_aids_to_disable(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  // aid_list now holds what the reader reports, not what the record wants. The steps below use it
  // up, and choose_cless_aids fills it again later.
  const Status s = receive_cless_aids(dev, &rec(arg).aid_list);
  if (s != K_STATE_MACHINE_NEXT) return s;
  KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Disabling %zu contactless AIDs", rec(arg).aid_list.size());
  // A reader without contactless AIDs has none to disable.
  return rec(arg).aid_list.empty() ? K_STATE_MACHINE_DONE : K_STATE_MACHINE_NEXT;
}
Status request_disable_cless_aid(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  std::vector<std::string>& list = rec(arg).aid_list;
  // Copied before the erase, which destroys the element. The AID leaves the list before its
  // command is sent, so the reply step sees only those still to do.
  const std::string aid = list.front();
  list.erase(list.begin());
  std::vector<uint8_t> tlv;
  std::string error;
  // The command carries the AID as the value of tag 9F06; A0000000041010, for example, is a value
  // of seven bytes.
  if (!build_tlv_hex("9F06", aid, &tlv, &error)) {
    log_error(dev, KD_RESULT_GENERICFAIL, "Failed to disable contactless AID: %s", error.c_str());
    return K_STATE_MACHINE_ERROR;
  }
  return request(dev, kCmdDisableClessAid, tlv, "disable contactless AID");
}
Status receive_disable_cless_aid(void* arg, uint64_t* next_id) {
  const Status s = reply(dev_of(arg), kCmdDisableClessAid >> 8, nullptr, "disable contactless AID");
  if (s != K_STATE_MACHINE_NEXT) return s;
  // An empty list means that the AID just answered was the last. Otherwise step 16 in
  // sub_clear_cless_aids disables the next, so two AIDs take two rounds of steps 16 and 17.
  if (rec(arg).aid_list.empty()) return K_STATE_MACHINE_DONE;
  *next_id = 16;
  return K_STATE_MACHINE_NEXT;
}
Status request_clear_contact_aids(void* arg, uint64_t*) {
  return request(dev_of(arg), kCmdClearContactAids, {}, "clear contact AIDs");
}
Status receive_clear_contact_aids(void* arg, uint64_t*) {
  // Accepts 0x0A and 0x60 as well, and is the clear that reports a failure with the code of the
  // reader's own status.
  return clear_reply(dev_of(arg), 0x60, {0x0A, 0x60}, "clear contact AIDs", true);
}

// ---- Terminal data ----

Status request_cless_default(void* arg, uint64_t*) {
  return send_table(dev_of(arg), static_cast<uint32_t>(LoadType::kClessDefault), kCmdClessConfig,
                    false, "set contactless config");
}
Status receive_cless_default(void* arg, uint64_t*) {
  return reply(dev_of(arg), kCmdClessConfig >> 8, nullptr, "set contactless config");
}
Status request_set_loa(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const char* loa = loa_id(dev);
  const char* caps = KD_load_get_emvfield(dev->load, "", KD_LOAD_FIELD_TERMCAPS, false);
  unsigned number = 0;
  std::string error;
  // check_loa gets empty strings in place of null and returns the configuration number that is
  // sent below. Its error text goes out unchanged.
  if (!check_loa(loa != nullptr ? loa : "", caps != nullptr ? caps : "", &number, &error)) {
    // A position of 0 from rfind makes this a test of the beginning of the text. The terminal
    // capabilities are logged for a failed validation, where they help to find the mismatch, and
    // not for other errors.
    if (error.rfind("Failed to validate", 0) == 0) {
      KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "encoded term caps: %s", caps != nullptr ? caps : "");
    }
    log_error(dev, KD_RESULT_GENERICFAIL, "%s", error.c_str());
    return K_STATE_MACHINE_ERROR;
  }
  // The number is logged with a "C" behind it, so 2 reads as "2C"; the reader gets just the
  // number, as a single byte.
  KD_dev_log(dev, KD_LOGLEVEL_INFO, "Loading config %uC", number);
  const uint8_t n = static_cast<uint8_t>(number);
  return request(dev, kCmdSetLoa, Bytes(&n, 1), "set LOA ID");
}
Status receive_set_loa(void* arg, uint64_t*) {
  return reply(dev_of(arg), kCmdSetLoa >> 8, nullptr, "set LOA ID");
}
Status request_contact_default(void* arg, uint64_t*) {
  return send_table(dev_of(arg), static_cast<uint32_t>(LoadType::kContactDefault),
                    kCmdContactConfig, true, "set contact config");
}
Status receive_contact_default(void* arg, uint64_t*) {
  return reply(dev_of(arg), kCmdContactConfig >> 8, nullptr, "set contact config");
}

// ---- CA public keys ----

// The CAPK records of one interface into the work queue; false after a reported bad key.
bool gen_capks(KD_dev_t* dev, bool contactless) {
  KD_neo_data_t& d = *data(dev);
  // work_queue is shared by the key and AID steps, so records left from an earlier use must go
  // before the new ones are added.
  d.work_queue.clear();
  K_str_list_t* rids = KD_load_capks_rids(dev->load);
  bool ok = true;
  // Both loops test `ok` instead of returning, so that after a bad key the index list and the RID
  // list are still destroyed.
  for (size_t r = 0; ok && r < K_str_list_count(rids); ++r) {
    const char* rid = K_str_list_get_nth(rids, r);
    // A RID that the record does not have on this interface is passed over, so its keys are not
    // sent.
    const bool has =
        contactless ? KD_load_has_cless(dev->load, rid) : KD_load_has_contact(dev->load, rid);
    if (!has) continue;
    K_str_list_t* indexes = KD_loaddata_capk_key_indexes(dev->load, rid);
    for (size_t i = 0; ok && i < K_str_list_count(indexes); ++i) {
      const char* index = K_str_list_get_nth(indexes, i);
      // A missing checksum, exponent or modulus becomes an empty string, which leaves the verdict
      // to capk_record and avoids building a string from null.
      auto get = [](const char* v) { return std::string(v != nullptr ? v : ""); };
      const Capk k{rid, index, get(KD_load_capk_checksum(dev->load, rid, index)),
                   get(KD_load_capk_exponent(dev->load, rid, index)),
                   get(KD_load_capk_modulus(dev->load, rid, index))};
      std::string record, what, detail;
      if (!capk_record(k, contactless, d.protocol == Protocol::kAr3, &record, &what, &detail)) {
        KD_dev_log(dev, KD_LOGLEVEL_ERROR, "%s", detail.c_str());
        // The message gives positions in the two lists, counted from 0, not the RID and key index
        // themselves; RID 1, Index 0 is the first key of the second RID.
        log_error(dev, KD_RESULT_GENERICFAIL,
                  "Failed to build CAPK: Invalid %s length (RID %zu, Index %zu)", what.c_str(), r,
                  i);
        ok = false;
        break;
      }
      d.work_queue.push_back(std::move(record));
    }
    K_str_list_destroy(indexes);
  }
  K_str_list_destroy(rids);
  // The records built before the bad key are dropped, so no later step can send part of a set.
  if (!ok) d.work_queue.clear();
  return ok;
}

bool pre_contact_capks(void* arg, Status*, uint64_t*) {
  // Needs a kNeo1 or kNeo2 reader that also has a contact side; an AR3 reader fails the second
  // test.
  return !cless_only(arg) && pre_poll(arg, nullptr, nullptr);
}
Status gen_contact_capks(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  if (!gen_capks(dev, false)) return K_STATE_MACHINE_ERROR;
  // Without keys the sub machine ends here, and the flow goes on to the contactless keys.
  if (rec(arg).work_queue.empty()) {
    KD_dev_log(dev, KD_LOGLEVEL_INFO, "No contact CAPKs to load");
    return K_STATE_MACHINE_DONE;
  }
  return K_STATE_MACHINE_NEXT;
}
Status request_contact_capk(void* arg, uint64_t*) {
  return send_queued(dev_of(arg), &rec(arg).work_queue, kCmdContactCapk, "load contact CAPK");
}
Status receive_contact_capk(void* arg, uint64_t* next_id) {
  KD_dev_t* dev = dev_of(arg);
  Frame f;
  // Uses receive instead of reply, because two statuses get messages of their own below. The step
  // must therefore handle the wait and stop the timer itself.
  const Status s = receive(dev, kCmdContactCapk >> 8, &f, "load contact CAPK");
  if (s == K_STATE_MACHINE_WAIT) return s;
  K_event_timer_stop(dev->op_timer);
  if (s != K_STATE_MACHINE_NEXT) return s;
  if (f.status != 0x00) {
    const KD_result_t code = status_result(f.command, f.status);
    // Any status but 0x00 ends the load. The result code comes from status_result in all three
    // cases; just the message differs.
    if (f.status == 0x61) {
      log_error(dev, code, "Slots are full for RID");
    } else if (f.status == 0x17) {
      log_error(dev, code, "Contact CAPK hash data error");
    } else {
      log_error(dev, code, "Contact CAPK: %s", status_name(rec(arg).protocol, f.command, f.status));
    }
    return K_STATE_MACHINE_ERROR;
  }
  // Step 3 sends the next key while the queue holds one. The key just answered has already left
  // the queue.
  if (rec(arg).work_queue.empty()) return K_STATE_MACHINE_DONE;
  *next_id = 3;
  return K_STATE_MACHINE_NEXT;
}
bool pre_cless_capks(void* arg, Status*, uint64_t*) {
  // The protocol test is the one for poll mode, so an AR3 reader gets no keys through this step.
  return pre_poll(arg, nullptr, nullptr) && KD_load_has_cless(dev_of(arg)->load, "");
}
Status gen_cless_capks(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  if (!gen_capks(dev, true)) return K_STATE_MACHINE_ERROR;
  if (rec(arg).work_queue.empty()) {
    KD_dev_log(dev, KD_LOGLEVEL_INFO, "No contactless CAPKs to load");
    return K_STATE_MACHINE_DONE;
  }
  return K_STATE_MACHINE_NEXT;
}
Status request_cless_capk(void* arg, uint64_t*) {
  return send_queued(dev_of(arg), &rec(arg).work_queue, ar3(arg) ? kCmdClessCapkAr3 : kCmdClessCapk,
                     "load contactless CAPK");
}
// Waits for command 0xD0, which belongs to both contactless key words. While keys remain it goes
// back to step 7.
Status receive_cless_capk(void* arg, uint64_t* next_id) {
  const Status s = reply(dev_of(arg), kCmdClessCapk >> 8, nullptr, "load contactless CAPK");
  if (s != K_STATE_MACHINE_NEXT) return s;
  if (rec(arg).work_queue.empty()) return K_STATE_MACHINE_DONE;
  *next_id = 7;
  return K_STATE_MACHINE_NEXT;
}

K_state_machine_t* sub_poll() {
  return build(
      "Enable Poll on Demand", kFlowFlags,
      {{2, "Enable Poll on Demand", request_poll}, {3, "Receive enable response", receive_poll}});
}
K_state_machine_t* sub_msr() {
  return build("Load MSR Config", kFlowFlags,
               {{6, "Set MSR configuration (contactless data)", request_msr_cless},
                {7, "Receive set MSR configuration (contactless data) response", receive_msr_cless},
                {8, "Set MSR configuration (contact data)", request_msr_contact},
                {9, "Receive set MSR configuration (contact data) response", receive_msr_contact}});
}
K_state_machine_t* sub_clear_cless_config() {
  return build(
      "Clear contactless loading data", kFlowFlags,
      {{2, "Clear contactless configuration", request_clear_cless_config},
       {3, "Receive clear contactless configuration response", receive_clear_cless_config}});
}
K_state_machine_t* sub_clear_contact_config() {
  return build("Clear contact loading data", kFlowFlags,
               {{5, "Clear contact configuration", request_clear_contact_config},
                {6, "Receive clear contact configuration response", receive_clear_contact_config}});
}
K_state_machine_t* sub_clear_cless_capks() {
  return build("Clear cless capks", kFlowFlags,
               {{8, "Clear contactless CAPKs", request_clear_cless_capks},
                {9, "Receive clear response", receive_clear_cless_capks}});
}
K_state_machine_t* sub_clear_contact_capks() {
  return build("Clear contact capks", kFlowFlags,
               {{11, "Clear contact CAPKs", request_clear_contact_capks},
                {12, "Receive clear response", receive_clear_contact_capks}});
}
// Steps 16 and 17 form the loop over the reader's AIDs; step 15 ends the sub machine early if
// there are none.
K_state_machine_t* sub_clear_cless_aids() {
  return build("Clear cless aids", kFlowFlags,
               {{14, "Request list of contactless AIDs", request_cless_aids},
                {15, "Receive list", receive_cless_aids_to_disable},
                {16, "Disable contactless AID", request_disable_cless_aid},
                {17, "Receive disable response", receive_disable_cless_aid}});
}
K_state_machine_t* sub_clear_contact_aids() {
  return build("Clear contact aids", kFlowFlags,
               {{19, "Clear contact AIDs", request_clear_contact_aids},
                {20, "Receive clear response", receive_clear_contact_aids}});
}
K_state_machine_t* sub_cless_terminal() {
  return build(
      "Contactless terminal data load", kFlowFlags,
      {{2, "Set contactless default configuration", request_cless_default},
       {3, "Receive set contactless default configuration response", receive_cless_default}});
}
// The LOA id is sent and confirmed before the contact table. A record whose id does not agree with
// its capabilities stops at step 5, before either contact command is sent.
K_state_machine_t* sub_contact_terminal() {
  return build(
      "Contact terminal data load", kFlowFlags,
      {{5, "Set LOA ID", request_set_loa},
       {6, "Receive set response", receive_set_loa},
       {7, "Set contact default configuration", request_contact_default},
       {8, "Receive set default contact configuration response", receive_contact_default}});
}
K_state_machine_t* sub_contact_capks() {
  return build("Contact CAPKs set", kPaymentFlowFlags,
               {{2, "Generate contact CAPKs", gen_contact_capks},
                {3, "Load contact CAPK", request_contact_capk},
                {4, "Receive load response", receive_contact_capk}});
}
K_state_machine_t* sub_cless_capks() {
  return build("Contactless CAPKs set", kPaymentFlowFlags,
               {{6, "Generate contactless CAPKs", gen_cless_capks},
                {7, "Load contactless CAPK", request_cless_capk},
                {8, "Receive load response", receive_cless_capk}});
}

}  // namespace

Status send_queued(KD_dev_t* dev, std::vector<std::string>* queue, uint16_t word,
                   const char* what) {
  // Returns DONE on an empty queue, which ends the sub machine that called it. The callers check
  // for an empty list earlier or loop back only while records remain.
  if (queue->empty()) return K_STATE_MACHINE_DONE;
  std::vector<uint8_t> bytes;
  const bool ok = k::hex_decode(queue->front(), &bytes).ok();
  // The record is removed whether or not it could be decoded, and before the reply is known. The
  // receive steps rely on this: an empty queue tells them that the last record has been sent.
  queue->erase(queue->begin());
  if (!ok) {
    log_error(dev, KD_RESULT_GENERICFAIL, "Failed to %s: Failed to decode data", what);
    return K_STATE_MACHINE_ERROR;
  }
  return request(dev, word, bytes, what);
}

// Starts the list query for both the clear flow and the AID flow; each brings its own receive
// step, and both of those go through receive_cless_aids.
Status request_cless_aids(void* arg, uint64_t*) {
  return request(dev_of(arg), kCmdClessAids, {}, "get contactless AIDs");
}

// Fills `aids` and returns NEXT, or passes on a wait or failure. A reply without any data is an
// error here; a reader with no AIDs has to say so in data that read_aid_list accepts and turns
// into an empty list.
Status receive_cless_aids(KD_dev_t* dev, std::vector<std::string>* aids) {
  Frame f;
  const Status s = reply(dev, kCmdClessAids >> 8, &f, "get contactless AIDs");
  if (s != K_STATE_MACHINE_NEXT) return s;
  if (f.data.empty()) {
    log_error(dev, KD_RESULT_DEVICE_ERROR, "Failed to receive list of contactless AIDs");
    return K_STATE_MACHINE_ERROR;
  }
  std::string error;
  if (!read_aid_list(f.data, aids, &error)) {
    log_error(dev, KD_RESULT_GENERICFAIL, "Failed to get contactless AIDs: %s", error.c_str());
    return K_STATE_MACHINE_ERROR;
  }
  return K_STATE_MACHINE_NEXT;
}

// The contactless parts run on every model. The contact configuration is also left out on AR3,
// while the contact keys and AIDs are left out on contactless-only models alone. The sub machines
// take the step numbers that lie between those used here.
K_state_machine_t* flow_load_clear() {
  return build("Clear device load", kFlowFlags,
               {{1, "Clear cless loading data", nullptr, sub_clear_cless_config},
                {4, "Clear contact loading data", nullptr, sub_clear_contact_config,
                 pre_clear_contact_config},
                {7, "Clear cless capks", nullptr, sub_clear_cless_capks},
                {10, "Clear contact capks", nullptr, sub_clear_contact_capks, pre_not_cless_only},
                {13, "Clear cless aids", nullptr, sub_clear_cless_aids},
                {18, "Clear contact aids", nullptr, sub_clear_contact_aids, pre_not_cless_only}});
}

K_state_machine_t* flow_load_terminal_data() {
  return build(
      "Terminal data load", kFlowFlags,
      {{1, "Load contactless config", nullptr, sub_cless_terminal},
       {4, "Load contact config", nullptr, sub_contact_terminal, pre_clear_contact_config}});
}

K_state_machine_t* flow_load_capks() {
  return build("CAPKs load", kPaymentFlowFlags,
               {{1, "Set contact CAPKs", nullptr, sub_contact_capks, pre_contact_capks},
                {5, "Set contactless CAPKs", nullptr, sub_cless_capks, pre_cless_capks}});
}

// The list order counts, not the numbers: step 13 stands before 10 to 12 so that a stripe load
// ends there. Clearing comes before both roads, because each writes new configuration. The load id
// is stored last, so a load that fails on the way does not get the record's id.
K_state_machine_t* flow_load() {
  return build("Device load", kFlowFlags,
               {{1, "Enable Poll", nullptr, sub_poll, pre_poll},
                {4, "Clear load", nullptr, flow_load_clear},
                {5, "Load MSR", nullptr, sub_msr, pre_msr},
                {13, "Check MSR load", check_road},
                {10, "Load terminal data", nullptr, flow_load_terminal_data},
                {11, "Load CAPKs", nullptr, flow_load_capks},
                {12, "Load AIDs", nullptr, flow_load_aids},
                {14, "Store load id", store_loadid}});
}

}  // namespace kd::neo
