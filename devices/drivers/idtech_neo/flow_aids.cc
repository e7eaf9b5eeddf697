// "AIDs load": the contact AIDs of the record, then the contactless AIDs that both the record and
// the reader know, each with a group of parameters by card brand; an AR3 reader restarts.

#include <algorithm>
#include <string>
#include <vector>

#include "core/reconnect/reboot.h"
#include "drivers/idtech_neo/config_tables.h"
#include "drivers/idtech_neo/driver.h"
#include "drivers/idtech_neo/load_records.h"
#include "kbase/codec.hpp"
#include "kbase/list.h"
#include "kdevices/kd_emv.h"
#include "kdevices/kd_load.h"
#include "kdevices/kd_log.h"

namespace kd::neo {
namespace {

// The high byte of each command word is handed to reply as the command of the awaited answer, so
// 0x6003 waits for 0x60, and both 0x0403 and 0x0402 wait for 0x04.
constexpr uint16_t kCmdContactAid = 0x6003;
constexpr uint16_t kCmdClessGroup = 0x0403;
constexpr uint16_t kCmdClessAid = 0x0402;

// An AID's position in aid_list decides its group number, cut to one byte. build_cless_groups and
// build_cless_aids both call this with the list index, and that shared index is what ties an AID
// to its parameters. aid_list must therefore keep its order between the two steps.
uint32_t group_of(size_t i) { return static_cast<uint32_t>((kFirstGroup + i) & 0xFF); }

// The record's AIDs of an interface (KD_LOAD_IFACE_*), RID by RID.
std::vector<std::string> record_aids(KD_dev_t* dev, unsigned iface) {
  std::vector<std::string> out;
  K_str_list_t* rids = KD_load_get_rids(dev->load);
  for (size_t r = 0; r < K_str_list_count(rids); ++r) {
    K_str_list_t* aids = KD_load_get_aids(dev->load, K_str_list_get_nth(rids, r), iface);
    // Each string is copied into `out`, so the result outlives the list, which is destroyed at the
    // end of each round.
    for (size_t a = 0; a < K_str_list_count(aids); ++a)
      out.emplace_back(K_str_list_get_nth(aids, a));
    K_str_list_destroy(aids);
  }
  K_str_list_destroy(rids);
  return out;
}

// The reply of a record sent from a list; more records: back to `again`.
Status list_reply(void* arg, uint64_t* next_id, uint16_t word, const char* what,
                  const std::vector<std::string>& left, uint64_t again) {
  // Waiting and failure pass through unchanged, so `left` is looked at only after a good reply.
  const Status s = reply(dev_of(arg), static_cast<uint8_t>(word >> 8), nullptr, what);
  if (s != K_STATE_MACHINE_NEXT) return s;
  // send_queued takes a record off the queue before sending it, so an empty queue here means that
  // the record just answered was the last. With three records, the first two replies go back to
  // `again` and the third returns DONE.
  if (left.empty()) return K_STATE_MACHINE_DONE;
  *next_id = again;
  return K_STATE_MACHINE_NEXT;
}

// ---- Contact AIDs ----

bool pre_contact_aids(void* arg, Status*, uint64_t*) {
  return !has_trait(rec(arg).model, kClessOnly);
}

// Builds the records for the whole list before the first one is sent, so a table that cannot be
// built ends the flow before any contact AID command goes out.
Status build_contact_aids(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  std::vector<std::string>& list = rec(arg).aid_list;
  // aid_list is shared: the clear flow fills it with AIDs to disable and the contactless steps
  // reuse it, so each user empties or overwrites it first.
  list.clear();
  for (const std::string& aid : record_aids(dev, KD_LOAD_IFACE_CONTACT)) {
    std::vector<uint8_t> tlvs;
    size_t count = 0;
    std::string error;
    if (!load_table(dev, aid.c_str(), 0, static_cast<uint32_t>(LoadType::kContactAid), &tlvs,
                    &count, &error)) {
      log_error(dev, KD_RESULT_GENERICFAIL, "AID %s: %s", aid.c_str(), error.c_str());
      return K_STATE_MACHINE_ERROR;
    }
    // The record is hex text, because send_queued decodes each entry before sending it.
    list.push_back(contact_aid_record(aid, count, tlvs));
  }
  return K_STATE_MACHINE_NEXT;
}

Status check_contact_aids(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const size_t n = rec(arg).aid_list.size();
  // DONE ends the sub machine here, so the request step is not entered with an empty list.
  if (n == 0) {
    KD_dev_log(dev, KD_LOGLEVEL_INFO, "No contact AIDs to load");
    return K_STATE_MACHINE_DONE;
  }
  KD_dev_log(dev, KD_LOGLEVEL_INFO, "Enabling %zu contact AIDs", n);
  return K_STATE_MACHINE_NEXT;
}

Status request_contact_aid(void* arg, uint64_t*) {
  return send_queued(dev_of(arg), &rec(arg).aid_list, kCmdContactAid, "load contact AID");
}
// Step 6 is "Set contact AID" in sub_contact_aids; renumbering that table means changing the
// number here too.
Status receive_contact_aid(void* arg, uint64_t* next_id) {
  return list_reply(arg, next_id, kCmdContactAid, "load contact AID", rec(arg).aid_list, 6);
}

// ---- Contactless AIDs ----

Status choose_cless_aids(void* arg, uint64_t*) {
  // The result follows the record's order, not the reader's, and that order later sets the group
  // numbers.
  KD_dev_t* dev = dev_of(arg);
  std::vector<std::string> reader;
  const Status s = receive_cless_aids(dev, &reader);
  if (s != K_STATE_MACHINE_NEXT) return s;
  std::vector<std::string>& list = rec(arg).aid_list;
  list.clear();
  for (const std::string& aid : record_aids(dev, KD_LOAD_IFACE_CONTACTLESS)) {
    // AIDs are hex text, so letter case is ignored. The length test comes first: it keeps a
    // shorter AID such as A000000004 from matching A0000000041010, and it keeps std::equal from
    // reading past the end of `aid`.
    auto it = std::find_if(reader.begin(), reader.end(), [&](const std::string& r) {
      return r.size() == aid.size() &&
             std::equal(r.begin(), r.end(), aid.begin(),
                        [](char a, char b) { return std::toupper(a) == std::toupper(b); });
    });
    if (it == reader.end()) {
      KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "  %s: ignore", aid.c_str());
      continue;
    }
    KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "  %s: enable", aid.c_str());
    list.push_back(aid);
    // A matched entry is removed, so what remains in `reader` afterwards is what the record does
    // not use. An AID listed twice in the record is then enabled twice only if the reader listed
    // it twice as well.
    reader.erase(it);
  }
  // Nothing is sent for these AIDs; they are only written to the log.
  for (const std::string& r : reader) {
    KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "  %s: leave disabled", r.c_str());
  }
  return K_STATE_MACHINE_NEXT;
}

Status check_cless_aids(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const size_t n = rec(arg).aid_list.size();
  // DONE skips both the group steps and the AID steps, since both are built from this list.
  if (n == 0) {
    KD_dev_log(dev, KD_LOGLEVEL_INFO, "No contactless AIDs to load");
    return K_STATE_MACHINE_DONE;
  }
  KD_dev_log(dev, KD_LOGLEVEL_INFO, "Enabling %zu contactless AIDs", n);
  return K_STATE_MACHINE_NEXT;
}

// Brands without a table of their own fall back to kClessDefault, the same table type that
// request_cless_default sends as the terminal's contactless configuration.
LoadType group_table(const std::string& aid) {
  switch (KD_icc_brand(aid.c_str())) {
    case KD_ICC_BRAND_MASTERCARD:
      return LoadType::kClessMc;
    case KD_ICC_BRAND_AMEX:
      return LoadType::kClessAmex;
    case KD_ICC_BRAND_DISCOVER:
      return LoadType::kClessDisc;
    default:
      return LoadType::kClessDefault;
  }
}

// Appends one group record to work_queue as hex text. It reports its own failure, so the caller
// just turns false into an error status.
bool build_cless_group(KD_dev_t* dev, const std::string& aid, size_t i, bool final_mc) {
  std::vector<uint8_t> tlvs;
  std::string error;
  if (!load_table(dev, aid.c_str(), group_of(i), static_cast<uint32_t>(group_table(aid)), &tlvs,
                  nullptr, &error)) {
    log_error(dev, KD_RESULT_GENERICFAIL, "Failed to build AID group: %s (%s)", error.c_str(),
              aid.c_str());
    return false;
  }
  std::string hex = k::hex_encode(tlvs, true);
  // deny_final_group gets the text by pointer and may change it, so it has to run before the text
  // is logged and moved into the queue. If it returns false the group is still queued.
  if (final_mc && deny_final_group(&hex)) {
    KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Modifying TAC Deny for final MC group");
  }
  KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "  Group: %s", hex.c_str());
  data(dev)->work_queue.push_back(std::move(hex));
  return true;
}

// Queues one group for each AID, then one more for the last Mastercard AID if there is one. With
// three AIDs of which the first and third are Mastercard, the queue gets indexes 0, 1 and 2, then
// index 3 built again from the third AID with final_mc set.
Status build_cless_groups(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  KD_neo_data_t& d = rec(arg);
  d.work_queue.clear();
  // Points into aid_list, which must not change during this step; the records go into work_queue,
  // a separate vector.
  const std::string* last_mc = nullptr;
  for (size_t i = 0; i < d.aid_list.size(); ++i) {
    if (!build_cless_group(dev, d.aid_list[i], i, false)) return K_STATE_MACHINE_ERROR;
    if (KD_icc_brand(d.aid_list[i].c_str()) == KD_ICC_BRAND_MASTERCARD) last_mc = &d.aid_list[i];
  }
  // The index aid_list.size() lies one past those that build_cless_aids uses, so the extra group
  // takes the next number after the groups tied to AIDs.
  if (last_mc != nullptr && !build_cless_group(dev, *last_mc, d.aid_list.size(), true)) {
    return K_STATE_MACHINE_ERROR;
  }
  return K_STATE_MACHINE_NEXT;
}

Status request_cless_group(void* arg, uint64_t*) {
  return send_queued(dev_of(arg), &rec(arg).work_queue, kCmdClessGroup,
                     "set contactless AID group");
}
Status receive_cless_group(void* arg, uint64_t* next_id) {
  const Status s = reply(dev_of(arg), kCmdClessGroup >> 8, nullptr, "set contactless AID group");
  if (s != K_STATE_MACHINE_NEXT) return s;
  // Unlike list_reply, an empty queue gives NEXT here: the flow must go on to build the AIDs, and
  // DONE would end the sub machine with the groups set but no AID sent. While records remain, step
  // 15 sends the next one.
  if (rec(arg).work_queue.empty()) return K_STATE_MACHINE_NEXT;
  *next_id = 15;
  return K_STATE_MACHINE_NEXT;
}

// Runs once the last group is answered, so each AID refers to a group that the reader already has.
// The drained work_queue is used again for the AID records.
Status build_cless_aids(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  KD_neo_data_t& d = rec(arg);
  d.work_queue.clear();
  for (size_t j = 0; j < d.aid_list.size(); ++j) {
    std::vector<uint8_t> tlvs;
    std::string error;
    // The index must give the same group number here as it did in build_cless_groups.
    if (!load_table(dev, d.aid_list[j].c_str(), group_of(j),
                    static_cast<uint32_t>(LoadType::kClessAid), &tlvs, nullptr, &error)) {
      log_error(dev, KD_RESULT_GENERICFAIL, "Failed to build AID: %s (%s)", error.c_str(),
                d.aid_list[j].c_str());
      return K_STATE_MACHINE_ERROR;
    }
    std::string hex = k::hex_encode(tlvs, true);
    KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "  Data: %s", hex.c_str());
    d.work_queue.push_back(std::move(hex));
  }
  return K_STATE_MACHINE_NEXT;
}

Status request_cless_aid(void* arg, uint64_t*) {
  return send_queued(dev_of(arg), &rec(arg).work_queue, kCmdClessAid, "set contactless AID");
}
Status receive_cless_aid(void* arg, uint64_t* next_id) {
  return list_reply(arg, next_id, kCmdClessAid, "set contactless AID", rec(arg).work_queue, 18);
}

// The result decides whether the reboot step runs. The restart is marked as automatic before
// flow_reboot is entered.
bool pre_reboot(void* arg, Status*, uint64_t*) {
  if (rec(arg).protocol != Protocol::kAr3) return false;
  KD_mark_auto_reboot(dev_of(arg), nullptr, nullptr);
  return true;
}

K_state_machine_t* sub_contact_aids() {
  return build("Contact AIDs set", kPaymentFlowFlags,
               {{4, "Build contact AIDs", build_contact_aids},
                {5, "Check contact AIDs to enable", check_contact_aids},
                {6, "Set contact AID", request_contact_aid},
                {7, "Receive set response", receive_contact_aid}});
}

// The numbers 15 and 18 are the targets of the loops in receive_cless_group and receive_cless_aid.
// Groups come before AIDs, because the AID records name the group numbers.
K_state_machine_t* sub_cless_aids() {
  return build("Contactless AIDs set", kPaymentFlowFlags,
               {{8, "Request list of contactless AIDs", request_cless_aids},
                {9, "Receive list", choose_cless_aids},
                {13, "Check contactless AIDs to enable", check_cless_aids},
                {14, "Build contactless AID groups", build_cless_groups},
                {15, "Set configurable group", request_cless_group},
                {16, "Receive set response", receive_cless_group},
                {17, "Build contactless AIDs", build_cless_aids},
                {18, "Set contactless AID", request_cless_aid},
                {19, "Receive set response", receive_cless_aid}});
}

}  // namespace

// The reboot stands last, so it comes after the replies to the contact and contactless records.
K_state_machine_t* flow_load_aids() {
  return build("AIDs load", kFlowFlags,
               {{1, "Set contact AIDs", nullptr, sub_contact_aids, pre_contact_aids},
                {2, "Set contactless AIDs", nullptr, sub_cless_aids},
                {3, "Reboot device", nullptr, flow_reboot, pre_reboot}});
}

}  // namespace kd::neo
