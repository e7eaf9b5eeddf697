// "load": the device's EMV record goes into the reader incrementally. The terminal tags and
// every AID slot are read back; each AID of the record is written into the slot that holds it
// or the free slot needing the fewest changes, only with the tags that differ; slots whose AID
// the record lacks are emptied; then the CAPKs and the terminal tags.

#include <algorithm>
#include <string>
#include <vector>

#include "drivers/cros/flows.h"
#include "drivers/cros/load_state.h"
#include "drivers/cros/message_io.h"
#include "drivers/cros/messages.h"
#include "drivers/cros/slot_lists.h"
#include "drivers/cros/tag_tables.h"
#include "kbase/codec.hpp"
#include "kbase/list.h"
#include "kdevices/kd_emv.h"
#include "kdevices/kd_load.h"
#include "kdevices/kd_log.h"

namespace kd::cros {
namespace {

// Updates a card reader's terminal and application settings with as few writes as it can. It first
// reads back what the reader holds, because the later states compare the record with those maps
// and send only differences. calc_aid_empties splits the application slots into matching and
// reusable ones, aid_next fills them, and empty_slot_next blanks the leftovers before the key flow
// and the terminal tags. Slot lists, tag maps and a loop index are kept on the device between
// states. Request and answer states come in pairs that share the index, which is removed before a
// new loop.
enum LoadCmd : uint16_t {
  kEmvSetting = 0x8270, kEmvSettingAnswer = 0x0271, kSetEmvSetting = 0x8272,
  kSetEmvSettingAnswer = 0x0273, kReportList = 0x8288, kReportListAnswer = 0x0289,
};
// Writes get a minute to be answered; the read requests use kRequestMs.
constexpr int64_t kSetMs = 60000;

enum LoadState : uint64_t {
  kTermRequest = 6, kTermReceive = 7, kAidList = 8, kCalcAidEmpties = 9, kAidNext = 10,
  kAidResponse = 11, kEmptySlotNext = 12, kEmptySlotResponse = 13, kCapks = 14,
  kTermLoad = 15, kTermResponse = 16, kLoadResetCancel = 17,
};
enum AidListState : uint64_t {
  kListAids = 1, kListAidsReceive = 2, kTagsLoopStart = 3, kTagsRequest = 4, kTagsReceive = 5,
};

// This model is left out of kSoloTag: term_request doesn't ask for the tag and term_load doesn't
// send it.
bool wisepad3s(KD_dev_t* dev) { return data(dev)->model == Model::kWisePad3s; }

// Registers the command for cancelling before it is sent. The last row of the load table resets
// it.
Status send_load(KD_dev_t* dev, uint16_t cmd, std::span<const uint8_t> payload, int64_t ms) {
  KD_cros_set_cancel_cmd(dev, cmd);
  return KD_cros_send(dev, cmd, payload, ms);
}

// Zero never gets here, as the caller filters it out. A code without a case, such as 6, is logged
// as "unknown".
const char* tag_status_text(uint8_t v) {
  switch (v) {
    case 1: return "tag not found";
    case 2: return "length incorrect";
    case 3: return "tlv incorrect";
    case 4: return "bootloader doesn't support";
    case 5: return "tag not allowed to change";
    case 7: return "tag not written correctly";
    case 8: return "invalid value";
    default: return "unknown";
  }
}

void log_tag_status_list(KD_dev_t* dev, KD_loglevel_t level, std::span<const uint8_t> list) {
  std::vector<Tlv> tlvs;
  read_tlvs(list, &tlvs);
  for (const Tlv& t : tlvs) {
    if (!t.value.empty() && t.value[0] != 0) {
      KD_dev_log(dev, level, "%s status: %s", t.tag.c_str(), tag_status_text(t.value[0]));
    }
  }
}

// The tags of an EMV Setting Response (E3 or FF8240); none when it has neither.
std::optional<TagMap> parse_tag_results(KD_dev_t* dev, std::span<const uint8_t> body,
                                        const char* title) {
  std::vector<Tlv> tlvs;
  read_tlvs(body, &tlvs);
  std::optional<TagMap> out;
  for (const Tlv& t : tlvs) {
    // Only the first result template is used; a second one is ignored. An E4 list holds statuses
    // instead of values, so it is logged and not returned.
    if (!out && (t.tag == "E3" || t.tag == "FF8240")) {
      if (title[0] != '\0') KD_cros_log_tags(dev, KD_LOGLEVEL_DEBUG, title, t.value);
      out = tag_map_of(t.value);
    } else if (t.tag == "E4") {
      log_tag_status_list(dev, KD_LOGLEVEL_INFO, t.value);
    }
  }
  return out;
}

// The record's AIDs: the contactless stripe-mode AIDs first when it has no contact data.
std::vector<std::string> load_aids(KD_dev_t* dev, bool sorted) {
  std::vector<std::string> out;
  // Keeps the first spelling of an AID and drops later ones that differ only in case. aid_next
  // depends on this: it doesn't record a newly filled slot in the slot list, so a repeated AID
  // would take a second slot.
  const auto add = [&](const char* aid) {
    if (aid == nullptr) return;
    for (const std::string& a : out) {
      if (equal_ignoring_case(a, aid)) return;
    }
    out.emplace_back(aid);
  };
  const KD_load_t* load = dev->load;
  if (load == nullptr || !KD_load_has_contact(load, "")) {
    K_str_list_t* msd = KD_icc_all_msd_cless_aids();
    for (size_t i = 0; i < K_str_list_count(msd); ++i) add(K_str_list_get_nth(msd, i));
    K_str_list_destroy(msd);
  }
  K_str_list_t* rids = load != nullptr ? KD_load_get_rids(load) : nullptr;
  for (size_t r = 0; r < K_str_list_count(rids); ++r) {
    K_str_list_t* aids = KD_load_get_aids(load, K_str_list_get_nth(rids, r), KD_LOAD_IFACE_BOTH);
    for (size_t i = 0; i < K_str_list_count(aids); ++i) add(K_str_list_get_nth(aids, i));
    K_str_list_destroy(aids);
  }
  K_str_list_destroy(rids);
  // Sorting would lose the order in which the AIDs were gathered, so calc_aid_empties asks for a
  // sorted list to match with and an unsorted one to load from.
  if (sorted) std::sort(out.begin(), out.end());
  return out;
}

std::vector<uint8_t> slot_tag(uint32_t slot) {
  // The slot is addressed one higher than it is stored, in four bytes with the highest first: slot
  // 0 becomes 00 00 00 01 and slot 299 becomes 00 00 01 2C.
  const uint32_t n = slot + 1;
  const uint8_t b[] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                       static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  std::vector<uint8_t> out;
  append_tlv(&out, "DF837C", b);
  return out;
}

// Both kinds of write, setting tags and blanking a slot, go out inside this template. The read
// requests send their tag list without it.
std::vector<uint8_t> wrapped(std::span<const uint8_t> inner) {
  std::vector<uint8_t> out;
  append_tlv(&out, "E1", inner);
  return out;
}

Status receive(KD_dev_t* dev, uint16_t cmd, std::vector<uint8_t>* body) {
  return KD_cros_receive_expected(dev, cmd, body, command_name(cmd));
}

// A set's answer: its status (1 when DE is absent); a status list is logged.
unsigned set_status(KD_dev_t* dev, std::span<const uint8_t> body) {
  std::vector<Tlv> tlvs;
  read_tlvs(body, &tlvs);
  if (const Tlv* e1 = find_tlv(tlvs, "E1")) log_tag_status_list(dev, KD_LOGLEVEL_ERROR, e1->value);
  const Tlv* de = find_tlv(tlvs, "DE");
  return de != nullptr && !de->value.empty() ? de->value[0] : 1;
}

// Null when the reader listed no usable slot. tags_request treats that as an empty loop and
// calc_aid_empties stops the flow, so the states after them can use the pointer directly.
AidList* aid_slots(KD_dev_t* dev) { return kept<AidList>(dev, kAidSlots); }

// ---- terminal tags read back ----

Status term_request(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  std::string tags;
  for (const TagRow& r : kTermLoadTags) tags += r.tag;
  if (!wisepad3s(dev)) tags += kSoloTag.tag;
  tags += "DF18DF19";
  return send_load(dev, kEmvSetting, tag_list_payload(tags), kRequestMs);
}

Status term_receive(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  std::vector<uint8_t> body;
  const Status r = receive(dev, kEmvSettingAnswer, &body);
  if (r != K_STATE_MACHINE_NEXT) return r;
  if (std::optional<TagMap> m = parse_tag_results(dev, body, "Previously loaded terminal tags:")) {
    keep(dev, kTermParams, std::move(*m));
  } else {
    // A map left from an earlier load would make term_load compare with outdated values, so it is
    // removed. term_load then works with a null map.
    remove(dev, kTermParams);
  }
  return K_STATE_MACHINE_NEXT;
}

// ---- get aid list ----

Status list_aids(void* arg, uint64_t*) {
  return send_load(dev_of(arg), kReportList, {}, kRequestMs);
}

// Builds the slot list anew from the reader's report. An answer whose DE is empty or not zero
// fails, but one without DE is accepted. Entries lacking a slot or an AID are skipped.
Status list_aids_receive(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  std::vector<uint8_t> body;
  const Status r = receive(dev, kReportListAnswer, &body);
  if (r != K_STATE_MACHINE_NEXT) return r;
  std::vector<Tlv> tlvs;
  read_tlvs(body, &tlvs);
  AidList list;
  for (const Tlv& t : tlvs) {
    if (t.tag == "DE") {
      if (t.value.empty() || t.value[0] != 0) {
        remove(dev, kAidSlots);
        KD_cros_log_error(dev, KD_RESULT_DEVICE_ERROR, "Failed to retrieve list of AID's from device");
        return K_STATE_MACHINE_ERROR;
      }
    } else if (t.tag == "FF8240") {
      std::vector<Tlv> f;
      read_tlvs(t.value, &f);
      const Tlv* slot = find_tlv(f, "DF24");
      const Tlv* aid = find_tlv(f, "9F06");
      if (slot == nullptr || aid == nullptr || aid->value.empty() || slot->value.size() > 4) continue;
      uint32_t n = 0;
      // Reads the number with the highest byte first: 01 2C gives 1, then 1 * 256 + 44 = 300. The
      // check above limits it to four bytes, which is what n can hold.
      for (uint8_t b : slot->value) n = n << 8 | b;
      const std::string hex = k::hex_encode(aid->value, true);
      KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "AID: %u %s", n, hex.c_str());
      list.push_back(aid_create(hex, n));
    }
  }
  if (list.empty()) {
    remove(dev, kAidSlots);
  } else {
    keep(dev, kAidSlots, std::move(list));
  }
  return K_STATE_MACHINE_NEXT;
}

Status tags_loop_start(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  KD_dev_log(dev, KD_LOGLEVEL_INFO, "Querying device for per-AID tags");
  // Starts the per-slot loop at the first entry, whatever an earlier loop left behind.
  remove(dev, kLoadIndex);
  return K_STATE_MACHINE_NEXT;
}

// Requests one slot's tags, with the slot number in front of the tag list. The list covers the AID
// itself, the tags generated for its brand and the common load tags, so that aid_next has values
// to compare. DONE ends the nested machine after the last slot.
Status tags_request(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  AidList* list = aid_slots(dev);
  size_t i = 0;
  if (!next_index(dev, list != nullptr ? list->size() : 0, &i)) {
    KD_dev_log(dev, KD_LOGLEVEL_INFO, "Finished reading per-AID tags");
    return K_STATE_MACHINE_DONE;
  }
  const AidSlot& s = (*list)[i];
  KD_dev_log(dev, KD_LOGLEVEL_INFO, "  AID %s (%zu of %zu)", s.aid.c_str(), i + 1, list->size());
  std::string tags = "9F06";
  for (const std::string& t : generated_aid_tags(KD_icc_brand(s.aid.c_str()))) tags += t;
  for (const TagRow& r : kAidLoadTags) tags += r.tag;
  std::vector<uint8_t> payload = slot_tag(s.slot);
  const std::vector<uint8_t> list_tags = tag_list_payload(tags);
  payload.insert(payload.end(), list_tags.begin(), list_tags.end());
  return send_load(dev, kEmvSetting, payload, kRequestMs);
}

Status tags_receive(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  std::vector<uint8_t> body;
  const Status r = receive(dev, kEmvSettingAnswer, &body);
  if (r != K_STATE_MACHINE_NEXT) return r;
  // The index has not moved since tags_request, so it names the slot whose tags these are.
  AidSlot& s = (*aid_slots(dev))[current_index(dev)];
  std::optional<TagMap> m = parse_tag_results(dev, body, "Previously loaded AID tags:");
  // An answer without tags sets an empty map, so no older values stay with the slot.
  s.tags = m ? std::move(*m) : TagMap{};
  *next = kTagsRequest;
  return K_STATE_MACHINE_NEXT;
}

K_state_machine_t* get_aid_list() {
  return kd::build("get aid list", 0,
                   {{kListAids, "request list of loaded AID's", list_aids},
                    {kListAidsReceive, "receive list of loaded AID's", list_aids_receive},
                    {kTagsLoopStart, "start read aid tags loop", tags_loop_start},
                    {kTagsRequest, "request AID tags", tags_request},
                    {kTagsReceive, "receive AID tags", tags_receive}});
}

// ---- AIDs ----

Status calc_aid_empties(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  AidList* list = aid_slots(dev);
  if (list == nullptr || list->empty()) {
    KD_cros_log_error(dev, KD_RESULT_DEVICE_ERROR,
                      "Loaded firmware does not have any AID's that we can overwrite");
    return K_STATE_MACHINE_ERROR;
  }
  AidList free = aid_take_all_empties(*list).value_or(AidList{});
  std::vector<std::string> wanted = load_aids(dev, true);
  const bool load_all = get_bool(dev, kLoadAll);
  for (size_t i = 0; i < list->size();) {
    AidSlot& s = (*list)[i];
    auto it = std::find_if(wanted.begin(), wanted.end(),
                           [&](const std::string& a) { return equal_ignoring_case(a, s.aid); });
    if (!load_all && it != wanted.end()) {
      // A wanted AID is matched once, so a second slot with the same AID becomes available.
      wanted.erase(it);
      ++i;
      continue;
    }
    KD_dev_log(dev, KD_LOGLEVEL_INFO, "Marking slot %u as available (had %s)", s.slot,
               s.aid.c_str());
    // The slot moves over with its AID and tags, which aid_next uses to count changes and
    // empty_slot_next to see whether it needs blanking. The moved entry is then erased, so i
    // already points at the next one.
    free.push_back(std::move(s));
    list->erase(list->begin() + static_cast<std::ptrdiff_t>(i));
  }
  keep(dev, kAidEmpties, std::move(free));
  // The whole list is kept, including AIDs that have a slot, because their tags may still differ
  // from the record.
  keep(dev, kLoadAids, load_aids(dev, false));
  remove(dev, kLoadIndex);
  KD_dev_log(dev, KD_LOGLEVEL_INFO, "Starting per-AID loading ...");
  return K_STATE_MACHINE_NEXT;
}

// Handles AIDs until one needs a write. AIDs whose slot already has the right tags are passed over
// without a message.
Status aid_next(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  const auto& aids = *kept<std::vector<std::string>>(dev, kLoadAids);
  AidList& list = *aid_slots(dev);
  AidList& free = *kept<AidList>(dev, kAidEmpties);
  for (;;) {
    size_t i = 0;
    if (!next_index(dev, aids.size(), &i)) {
      KD_dev_log(dev, KD_LOGLEVEL_INFO, "Finished per-AID loading");
      KD_dev_log(dev, KD_LOGLEVEL_INFO, "Starting empty AID cleanup ...");
      remove(dev, kLoadIndex);
      *next = kEmptySlotNext;
      return K_STATE_MACHINE_NEXT;
    }
    const std::string& aid = aids[i];
    KD_dev_log(dev, KD_LOGLEVEL_INFO, "  AID %s (%zu of %zu)", aid.c_str(), i + 1, aids.size());
    AidSlot chosen;
    if (const AidSlot* held = aid_find(list, aid)) {
      chosen = *held;
    } else {
      if (free.empty()) {
        KD_cros_log_error(dev, KD_RESULT_DEVICE_ERROR,
                          "Can't load AID %s, out of room. No free AID slot on this device",
                          aid.c_str());
        return K_STATE_MACHINE_ERROR;
      }
      size_t best = 0;
      int best_count = -1;
      // With no output given, the call only counts the tags that would change, and the slot with
      // the lowest count wins. For counts of 12, 5 and 5 the second slot is taken, since a tie
      // keeps the earlier one. The list isn't empty here, so the first slot always replaces the
      // -1.
      for (size_t f = 0; f < free.size(); ++f) {
        const int n = add_tags_if_different(nullptr, dev, &free[f].tags, kAidLoadTags, aid);
        if (best_count < 0 || n < best_count) {
          best = f;
          best_count = n;
        }
      }
      chosen = std::move(free[best]);
      // Removing the slot from the free list keeps empty_slot_next from blanking it after the AID
      // has been written.
      free.erase(free.begin() + static_cast<std::ptrdiff_t>(best));
      KD_dev_log(dev, KD_LOGLEVEL_INFO, "    Saving %s to empty AID slot %u", aid.c_str(),
                 chosen.slot);
    }
    // The slot number goes in first and isn't part of the count, so a result of zero means there
    // is nothing to send for this AID.
    std::vector<uint8_t> inner = slot_tag(chosen.slot);
    if (add_tags_if_different(&inner, dev, &chosen.tags, kAidLoadTags, aid) == 0) continue;
    *next = kAidResponse;
    return send_load(dev, kSetEmvSetting, wrapped(inner), kSetMs);
  }
}

// Receives a set's answer: on success NEXT to `again` (0: the next state); `*refused` when the
// reader refused it (the caller reports the failure).
Status set_answer(KD_dev_t* dev, uint64_t* next, uint64_t again, bool* refused) {
  std::vector<uint8_t> body;
  *refused = false;
  const Status r = receive(dev, kSetEmvSettingAnswer, &body);
  if (r != K_STATE_MACHINE_NEXT) return r;
  *refused = set_status(dev, body) != 0;
  // A zero leaves the target alone, which lets term_response move on to the row below.
  if (again != 0) *next = again;
  return *refused ? K_STATE_MACHINE_ERROR : K_STATE_MACHINE_NEXT;
}

Status aid_response(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  bool refused = false;
  const Status r = set_answer(dev, next, kAidNext, &refused);
  if (!refused) return r;
  const auto& aids = *kept<std::vector<std::string>>(dev, kLoadAids);
  const size_t i = current_index(dev);
  KD_cros_log_error(dev, KD_RESULT_GENERICFAIL, "load failed, bad parameter(s) for AID %s",
                    i < aids.size() ? aids[i].c_str() : "<unknown>");
  return K_STATE_MACHINE_ERROR;
}

// Blanks the free slots that aid_next did not use. It runs after loading so that a slot is not
// emptied and then filled again.
Status empty_slot_next(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  const AidList& free = *kept<AidList>(dev, kAidEmpties);
  for (;;) {
    size_t i = 0;
    if (!next_index(dev, free.size(), &i)) {
      KD_dev_log(dev, KD_LOGLEVEL_INFO, "Finished empty AID cleanup.");
      *next = kCapks;
      return K_STATE_MACHINE_NEXT;
    }
    // Slots that were empty from the start need no write.
    if (free[i].empty()) continue;
    KD_dev_log(dev, KD_LOGLEVEL_INFO, "    Emptying from slot %u", free[i].slot);
    std::vector<uint8_t> inner = slot_tag(free[i].slot);
    // A slot is emptied by writing ten FF bytes as its AID; its other tags are not sent.
    const std::vector<uint8_t> blank(10, 0xFF);
    append_tlv(&inner, "9F06", blank);
    *next = kEmptySlotResponse;
    return send_load(dev, kSetEmvSetting, wrapped(inner), kSetMs);
  }
}

Status empty_slot_response(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  bool refused = false;
  const Status r = set_answer(dev, next, kEmptySlotNext, &refused);
  if (!refused) return r;
  const AidList& free = *kept<AidList>(dev, kAidEmpties);
  const size_t i = current_index(dev);
  // The entry still has its old AID, because empty_slot_next doesn't change the list, so the
  // message can name what was in the slot.
  if (i < free.size()) {
    KD_cros_log_error(dev, KD_RESULT_GENERICFAIL, "load failed, couldn't empty AID %s from slot %u",
                      free[i].aid.c_str(), free[i].slot);
  } else {
    KD_cros_log_error(dev, KD_RESULT_GENERICFAIL, "load failed, couldn't empty AID %s from slot %s",
                      "<unknown>", "<unknown>");
  }
  return K_STATE_MACHINE_ERROR;
}

// ---- terminal tags ----

Status term_load(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const TagMap* held = kept<TagMap>(dev, kTermParams);
  std::vector<uint8_t> inner;
  int n = add_tags_if_different(&inner, dev, held, kTermLoadTags, "");
  if (!wisepad3s(dev)) n += add_tags_if_different(&inner, dev, held, std::span(&kSoloTag, 1), "", false);
  if (n == 0) {
    KD_dev_log(dev, KD_LOGLEVEL_INFO,
               "Term params on device are already correct, skipping term param load");
    // Nothing was sent, so going on to term_response would mean waiting for an answer that isn't
    // coming.
    return K_STATE_MACHINE_DONE;
  }
  return send_load(dev, kSetEmvSetting, wrapped(inner), kSetMs);
}

Status term_response(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  bool refused = false;
  const Status r = set_answer(dev, next, 0, &refused);
  if (!refused) return r;
  KD_cros_log_error(dev, KD_RESULT_GENERICFAIL, "load failed, bad terminal parameter");
  return K_STATE_MACHINE_ERROR;
}

}  // namespace

// The row order carries the flow wherever a state sets no target. Explicit targets are needed for
// the two write loops and for leaving them: aid_next has to skip aid_response, and empty_slot_next
// has to skip empty_slot_response. Reading back must stay in front of calc_aid_empties and
// term_load, which use its results.
K_state_machine_t* KD_cros_flow_load() {
  return kd::build("load", 0,
                   {{kTermRequest, "request existing term params", term_request},
                    {kTermReceive, "receive existing term params", term_receive},
                    {kAidList, "request existing AID params", nullptr, get_aid_list},
                    {kCalcAidEmpties, "calculate empty AID slots", calc_aid_empties},
                    {kAidNext, "load next AID", aid_next},
                    {kAidResponse, "load AID response", aid_response},
                    {kEmptySlotNext, "load next empty slot", empty_slot_next},
                    {kEmptySlotResponse, "load empty slot response", empty_slot_response},
                    {kCapks, "load capks", nullptr, KD_cros_flow_load_capks},
                    {kTermLoad, "load term params", term_load},
                    {kTermResponse, "load term params response", term_response},
                    {kLoadResetCancel, "reset cancel command", KD_cros_state_reset_cancel}});
}

}  // namespace kd::cros
