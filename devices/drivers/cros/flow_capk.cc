// "load capks": the reader's CAPK slots are listed page by page and read, free slots marked,
// the record's keys written where the reader lacks them or holds other values, and every slot
// holding a key the record lacks overwritten with the empty key.

#include <algorithm>
#include <string>
#include <vector>

#include "drivers/cros/flows.h"
#include "drivers/cros/load_state.h"
#include "drivers/cros/message_io.h"
#include "drivers/cros/messages.h"
#include "drivers/cros/slot_lists.h"
#include "kbase/codec.hpp"
#include "kbase/list.h"
#include "kdevices/kd_load.h"
#include "kdevices/kd_log.h"

namespace kd::cros {
namespace {

// Brings a card reader's key slots in line with a loading record, one request and one answer at a
// time. A nested machine fills a slot list, first from pages, then with one detail exchange per
// slot. calc_empties moves overwritable slots to a second list, load_next draws on it when a key
// has no slot yet, and empty_next blanks what is left. Both lists, the key strings and a loop
// index are kept on the device, because the states are separate calls. The index is removed before
// each loop so that it starts at the first entry.
enum CapkCmd : uint16_t {
  kCapkList = 0x8280, kCapkListResponse = 0x0281, kCapkDetail = 0x8282,
  kCapkDetailResponse = 0x0283, kCapkUpdate = 0x8286, kCapkUpdateResponse = 0x0287,
};

// A slot whose RID equals this value counts as empty: is_empty_key tests nothing else, and
// write_capk leaves out its log lines for it.
constexpr const char* kEmptyRid = "0000000000";
constexpr const char* kEmptyIndex = "01";
constexpr const char* kEmptyChecksum = "5B664F667C21F0C72869A372D9268F3E89A54FB1";
// Counts repeats, not requests: the first three answers without a page ask again, the fourth
// fails.
constexpr uint64_t kPageRetries = 3;
// Highest number a slot can have. Slot numbers are held in a uint8_t, so one more would wrap to 0.
constexpr int kLastSlot = 255;

enum ListState : uint64_t { kListRequest = 1, kListReceive = 2, kDetailRequest = 3, kDetailReceive = 4 };
enum LoadCapkState : uint64_t {
  kGetList = 5, kCalcEmpties = 6, kLoadNext = 7, kLoadResponse = 8, kEmptyNext = 9,
  kEmptyResponse = 10,
};

std::string hex(std::span<const uint8_t> b) { return k::hex_encode(b, true); }

// A missing tag and a tag with an empty value both give an empty string, so callers can't tell
// them apart.
std::string value_hex(const std::vector<Tlv>& tlvs, const char* tag) {
  const Tlv* t = find_tlv(tlvs, tag);
  return t != nullptr ? hex(t->value) : "";
}

// DE of an answer: the status byte, 1 when absent or empty.
unsigned status_of(const std::vector<Tlv>& tlvs) {
  const Tlv* t = find_tlv(tlvs, "DE");
  return t != nullptr && !t->value.empty() ? t->value[0] : 1;
}

// Looks at the RID alone, so a gap marked by calc_empties counts as empty although its exponent,
// modulus and checksum were never filled in.
bool is_empty_key(const Capk& c) { return c.rid == kEmptyRid; }

// Creates the list on first use and afterwards returns the kept one, so all states work on the
// same object and a change made through the reference is seen by the next state. The code reads
// back().slot as the highest slot, so the list must stay in slot order.
CapkList& slots(KD_dev_t* dev) {
  CapkList* l = kept<CapkList>(dev, kCapkSlots);
  return l != nullptr ? *l : *keep(dev, kCapkSlots, CapkList(true));
}

// The command is registered as the one to cancel before it goes out, so a cancel during the
// exchange refers to the current request.
Status send_capk(KD_dev_t* dev, uint16_t cmd, std::span<const uint8_t> payload) {
  KD_cros_set_cancel_cmd(dev, cmd);
  return KD_cros_send(dev, cmd, payload, kRequestMs);
}

// The TLVs are filled only when a message has arrived. On any other status the caller must hand
// that status back and leave body and tlvs alone.
Status receive(KD_dev_t* dev, uint16_t cmd, std::vector<uint8_t>* body, std::vector<Tlv>* tlvs) {
  const Status r = KD_cros_receive_expected(dev, cmd, body, command_name(cmd));
  if (r == K_STATE_MACHINE_NEXT) read_tlvs(*body, tlvs);
  return r;
}

// ---- get capk list ----

Status list_request(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  // The number of slots collected so far tells the reader where to go on: 0 on the first request,
  // 10 once ten entries have been stored. That is why list_receive can simply return to this state
  // for the next page.
  const auto count = static_cast<uint8_t>(slots(dev).items().size());
  std::vector<uint8_t> payload;
  append_tlv(&payload, "DF824A", std::span(&count, 1));
  return send_capk(dev, kCapkList, payload);
}

// Ends the paging. Removing the index makes the detail loop start at the first slot.
Status list_done(KD_dev_t* dev, uint64_t* next) {
  remove(dev, kLoadIndex);
  KD_dev_log(dev, KD_LOGLEVEL_INFO, "Requesting CAPK details:");
  *next = kDetailRequest;
  return K_STATE_MACHINE_NEXT;
}

// Stores one page of entries and asks for another until a page brings nothing new. Listing ends in
// two ways: a page adds no entry, or it names a slot that is already held. An entry that can't be
// parsed or turned into a key fails the flow, since a slot left out here would later be taken for
// a free one.
Status list_receive(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  std::vector<uint8_t> body;
  std::vector<Tlv> tlvs;
  const Status r = receive(dev, kCapkListResponse, &body, &tlvs);
  if (r != K_STATE_MACHINE_NEXT) return r;
  if (status_of(tlvs) != 0) {
    KD_cros_log_error(dev, KD_RESULT_DEVICE_ERROR, "Failed to retrieve list of CAPK's from device");
    return K_STATE_MACHINE_ERROR;
  }
  const Tlv* page = find_tlv(tlvs, "FF8241");
  if (page == nullptr) {
    // The same page is asked for again, a few times.
    const uint64_t tries = get_uint(dev, kCapkPageTries) + 1;
    set_uint(dev, kCapkPageTries, tries);
    if (tries > kPageRetries) {
      KD_cros_log_error(dev, KD_RESULT_DEVICE_ERROR, "Failed to retrieve list of CAPK's from device");
      return K_STATE_MACHINE_ERROR;
    }
    *next = kListRequest;
    return K_STATE_MACHINE_NEXT;
  }
  // A page arrived, so the count of misses starts over; the limit applies to misses in a row.
  remove(dev, kCapkPageTries);
  CapkList& list = slots(dev);
  std::vector<Tlv> entries;
  read_tlvs(page->value, &entries);
  size_t added = 0;
  for (const Tlv& e : entries) {
    if (e.tag != "FF8242") continue;
    std::vector<Tlv> f;
    if (!read_tlvs(e.value, &f)) {
      KD_cros_log_error(dev, KD_RESULT_DEVICE_ERROR, "error parsing TLV tags: %s", "malformed TLV");
      return K_STATE_MACHINE_ERROR;
    }
    const std::string slot = value_hex(f, "DF824A");
    const std::string rid = value_hex(f, "DF824B");
    const std::string index = value_hex(f, "9F22");
    std::optional<Capk> c = capk_create(rid, index, slot);
    if (!c) {
      KD_cros_log_error(dev, KD_RESULT_DEVICE_ERROR,
                        "Couldn't retrieve loaded CAPK from slot %s (%s - %s)", slot.c_str(),
                        rid.c_str(), index.c_str());
      return K_STATE_MACHINE_ERROR;
    }
    // A slot above the last one must be new, which saves the search. With slots 0, 1 and 5 held, 6
    // is new at once, 3 is searched for, not found and still stored, and 1 is found and ends the
    // listing.
    const bool above = list.items().empty() || c->slot > list.items().back().slot;
    if (!above && list.find_slot(c->slot) != nullptr) return list_done(dev, next);
    KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "CAPK List: %2d (%s - %s)", c->slot, c->rid.c_str(),
               c->index.c_str());
    list.insert(std::move(*c));
    ++added;
  }
  if (added == 0) return list_done(dev, next);
  *next = kListRequest;
  return K_STATE_MACHINE_NEXT;
}

// Asks for the next slot's values. When the index has passed the last slot, DONE ends the nested
// machine and the outer one goes on to calc_empties.
Status detail_request(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  CapkList& list = slots(dev);
  size_t i = 0;
  if (!next_index(dev, list.items().size(), &i)) {
    KD_dev_log(dev, KD_LOGLEVEL_INFO, "Finished obtaining CAPK details");
    return K_STATE_MACHINE_DONE;
  }
  const Capk& c = list.items()[i];
  KD_dev_log(dev, KD_LOGLEVEL_INFO, "  CAPK %d (%s - %s) (%zu of %zu)", c.slot, c.rid.c_str(),
             c.index.c_str(), i + 1, list.items().size());
  std::vector<uint8_t> payload;
  append_tlv(&payload, "DF824A", std::span(&c.slot, 1));
  return send_capk(dev, kCapkDetail, payload);
}

Status detail_receive(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  std::vector<uint8_t> body;
  std::vector<Tlv> tlvs;
  const Status r = receive(dev, kCapkDetailResponse, &body, &tlvs);
  if (r != K_STATE_MACHINE_NEXT) return r;
  CapkList& list = slots(dev);
  // The index is still the one detail_request advanced to, and the list doesn't change between the
  // two states, so this is the slot that was asked about.
  Capk& c = list.items()[current_index(dev)];
  if (status_of(tlvs) != 0) {
    KD_cros_log_error(dev, KD_RESULT_DEVICE_ERROR, "Error getting CAPK details from slot %d: (%s - %s)",
                      c.slot, c.rid.c_str(), c.index.c_str());
    return K_STATE_MACHINE_ERROR;
  }
  // Without this template the answer is still accepted and the three fields keep what they held.
  // load_next compares them with the record, so they decide whether a key is written again.
  if (const Tlv* set = find_tlv(tlvs, "FF8242")) {
    std::vector<Tlv> f;
    read_tlvs(set->value, &f);
    c.exponent = value_hex(f, "DF824D");
    c.modulus = value_hex(f, "DF824E");
    c.checksum = value_hex(f, "DF824F");
    KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "    exponent: %s", c.exponent.c_str());
    KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "    modulus:  %s", c.modulus.c_str());
    KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "    checksum: %s", c.checksum.c_str());
  }
  *next = kDetailRequest;
  return K_STATE_MACHINE_NEXT;
}

// After detail_receive the explicit target leads back to detail_request, which makes the last two
// rows a loop over the slots.
K_state_machine_t* get_capk_list() {
  return kd::build("get capk list", 0,
                   {{kListRequest, "request list of loaded CAPK's", list_request},
                    {kListReceive, "receive list of loaded CAPK's", list_receive},
                    {kDetailRequest, "request CAPK details", detail_request},
                    {kDetailReceive, "receive CAPK details", detail_receive}});
}

// ---- load capks ----

// The record's key strings; false (INVALIDUSE) for a bad key.
bool record_keys(KD_dev_t* dev, bool sorted, std::vector<std::string>* out) {
  out->clear();
  K_str_list_t* rids = dev->load != nullptr ? KD_load_capks_rids(dev->load) : nullptr;
  bool ok = true;
  // A bad key ends both loops: the break leaves the inner one and ok stops the outer one. Leaving
  // this way rather than returning lets both string lists be destroyed. The output may then hold
  // the keys read before the bad one.
  for (size_t r = 0; ok && r < K_str_list_count(rids); ++r) {
    const char* rid = K_str_list_get_nth(rids, r);
    K_str_list_t* indexes = KD_loaddata_capk_key_indexes(dev->load, rid);
    for (size_t i = 0; i < K_str_list_count(indexes); ++i) {
      const char* index = K_str_list_get_nth(indexes, i);
      std::string key;
      if (!capk_key_str(rid, index, &key)) {
        KD_cros_log_error(dev, KD_RESULT_INVALIDUSE, "bad CAPK in loading data, rid=%s key=%s", rid,
                          index);
        ok = false;
        break;
      }
      out->push_back(key);
    }
    K_str_list_destroy(indexes);
  }
  K_str_list_destroy(rids);
  if (ok && sorted) std::sort(out->begin(), out->end());
  return ok;
}

// The slot number is kept and everything else becomes the fixed empty key. The modulus is one
// byte, so write_capk reports it as 8 bits.
Capk empty_key(uint8_t slot) {
  Capk c = *capk_create(kEmptyRid, kEmptyIndex, slot);
  c.exponent = "03";
  c.modulus = "03";
  c.checksum = kEmptyChecksum;
  return c;
}

// Splits the slots into those that keep their key and those that may be overwritten. Afterwards
// the slot list holds only slots with a key the record wants, and the second list holds the gaps
// and the rest. With kLoadAll set, the slot list ends up empty and all its slots are up for reuse.
Status calc_empties(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  std::vector<std::string> wanted;
  if (!record_keys(dev, true, &wanted)) return K_STATE_MACHINE_ERROR;
  CapkList& list = slots(dev);
  CapkList empties(true);
  // Being -1 for an empty list, it keeps the gap loop from running. The counter is an int because
  // a uint8_t could never exceed 255 and the loop would not end.
  const int highest = list.items().empty() ? -1 : list.items().back().slot;
  // Finds the gaps in the numbering: with slots 0, 1 and 3 held, slot 2 is marked. Slots above the
  // highest are not marked here; load_next opens those itself.
  for (int s = 0; s <= highest; ++s) {
    if (list.find_slot(static_cast<uint8_t>(s)) != nullptr) continue;
    KD_dev_log(dev, KD_LOGLEVEL_INFO, "Marking CAPK slot %d as available (empty)", s);
    // A gap gets the empty RID, so empty_next later skips it and sends nothing for a slot that
    // holds no key.
    Capk c = *capk_create(kEmptyRid, kEmptyIndex, static_cast<uint8_t>(s));
    empties.insert(std::move(c));
  }
  const bool load_all = get_bool(dev, kLoadAll);
  for (size_t i = 0; i < list.items().size();) {
    const Capk& c = list.items()[i];
    auto it = std::find_if(wanted.begin(), wanted.end(),
                           [&](const std::string& k) { return equal_ignoring_case(k, c.key); });
    if (!load_all && it != wanted.end()) {
      // Each wanted key accounts for one slot. If slots 4 and 9 hold the same key and the record
      // names it once, slot 4 keeps it and slot 9 is marked as available.
      wanted.erase(it);
      ++i;
      continue;
    }
    KD_dev_log(dev, KD_LOGLEVEL_INFO, "Marking CAPK slot %d as available (had %s - %s)", c.slot,
               c.rid.c_str(), c.index.c_str());
    // Taking the entry moves the next one to position i, so i stays as it is. The entry keeps its
    // old key and values: load_next compares against them, and empty_next sees from the RID that
    // there is something to blank.
    empties.insert(list.take(i));
  }
  keep(dev, kCapkEmpties, std::move(empties));
  std::vector<std::string> load;
  // The full list is built again in the record's own order, because the sorted copy has lost the
  // matched keys. Keys already on the reader must be in it too, since load_next still has to
  // compare their values. The first call has already checked the same keys.
  record_keys(dev, false, &load);
  keep(dev, kLoadCapks, std::move(load));
  remove(dev, kLoadIndex);
  KD_dev_log(dev, KD_LOGLEVEL_INFO, "Starting CAPK loading ...");
  return K_STATE_MACHINE_NEXT;
}

// Replaces `*field` by `value` when they differ ignoring case.
bool replace_if_different(std::string* field, const std::string& value) {
  if (equal_ignoring_case(*field, value)) return false;
  *field = value;
  return true;
}

// The data of "Host Update CAPK"; false when the modulus is too long for its bit count.
bool write_capk(std::vector<uint8_t>* out, const Capk& c, KD_dev_t* dev) {
  // Two hex digits make a byte: 496 digits are 248 bytes or 1984 bits, sent below as 07 C0. The
  // largest length that fits is 8191 bytes, 65528 bits. The check comes before anything is
  // appended, so a refused key leaves the output untouched.
  const uint64_t bits = c.modulus.size() / 2 * 8;
  if (bits > 0xFFFF) return false;
  std::vector<uint8_t> b;
  append_tlv(out, "DF824A", std::span(&c.slot, 1));
  (void)k::hex_decode(c.rid, &b);
  append_tlv(out, "DF824B", b);
  (void)k::hex_decode(c.index.substr(6), &b);
  append_tlv(out, "9F22", b);
  (void)k::hex_decode(c.exponent, &b);
  append_tlv(out, "DF824D", b);
  (void)k::hex_decode(c.modulus, &b);
  append_tlv(out, "DF824E", b);
  (void)k::hex_decode(c.checksum, &b);
  append_tlv(out, "DF824F", b);
  const uint8_t len[] = {static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)};
  append_tlv(out, "DF8250", len);
  if (c.rid != kEmptyRid) {
    KD_dev_log(dev, KD_LOGLEVEL_INFO, "    dev_slot: %d", c.slot);
    KD_dev_log(dev, KD_LOGLEVEL_INFO, "    exponent: %s", c.exponent.c_str());
    KD_dev_log(dev, KD_LOGLEVEL_INFO, "    modulus:  %s (%llu bits)", c.modulus.c_str(),
               static_cast<unsigned long long>(bits));
    KD_dev_log(dev, KD_LOGLEVEL_INFO, "    checksum: %s", c.checksum.c_str());
  }
  return true;
}

std::string text_or_empty(const char* s) { return s != nullptr ? s : ""; }

// Walks the record's keys and returns only when an update has been sent, the keys are used up or
// something fails. Keys the reader already holds with equal values are passed over inside the
// loop, without a message.
Status load_next(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  auto& load = *kept<std::vector<std::string>>(dev, kLoadCapks);
  CapkList& list = slots(dev);
  CapkList& empties = *kept<CapkList>(dev, kCapkEmpties);
  for (;;) {
    size_t i = 0;
    if (!next_index(dev, load.size(), &i)) {
      KD_dev_log(dev, KD_LOGLEVEL_INFO, "Finished CAPK loading");
      KD_dev_log(dev, KD_LOGLEVEL_INFO, "Starting empty CAPK cleanup ...");
      remove(dev, kLoadIndex);
      *next = kEmptyNext;
      return K_STATE_MACHINE_NEXT;
    }
    std::string rid, index;
    if (!capk_split_key(load[i], &rid, &index)) {
      KD_cros_log_error(dev, KD_RESULT_INVALIDUSE, "bad key string from loading data: %s",
                        load[i].c_str());
      return K_STATE_MACHINE_ERROR;
    }
    KD_dev_log(dev, KD_LOGLEVEL_INFO, "  CAPK %s - %s", rid.c_str(), index.c_str());
    Capk* c = list.find_key(load[i]);
    if (c == nullptr) {
      Capk fresh;
      // Free slots are used up before a new one is opened. Once none are left, all slots from 0 to
      // the highest are in the slot list, so highest + 1 is unused: with 0 to 6 held the key goes
      // to slot 7, and with none held to slot 0.
      if (!empties.items().empty()) {
        fresh = empties.take(0);
      } else {
        const int highest = list.items().empty() ? -1 : list.items().back().slot;
        if (highest >= kLastSlot) {
          KD_cros_log_error(dev, KD_RESULT_DEVICE_ERROR,
                            "Can't load CAPK %s - %s, out of room. Only %d CAPK's can be stored on "
                            "this device",
                            rid.c_str(), index.c_str(), kLastSlot);
          return K_STATE_MACHINE_ERROR;
        }
        fresh.slot = static_cast<uint8_t>(highest + 1);
      }
      // The number is saved before the move because the entry is looked up again afterwards: the
      // pointer must refer to the copy in the list, as the fields are changed there.
      const uint8_t slot = fresh.slot;
      list.insert(std::move(fresh));
      c = list.find_slot(slot);
    }
    // The record's lookups take the index without its first six characters, the same part that
    // write_capk sends.
    const std::string ix = index.substr(6);
    // The list entry is brought up to date field by field, and one difference is enough to send
    // the whole key. A reused slot still has its former values here, so it is written unless they
    // all match. In each line the call stands before the || because the other order would skip it
    // once changed is true and leave that field old.
    bool changed = replace_if_different(&c->key, load[i]);
    changed = replace_if_different(&c->rid, rid) || changed;
    changed = replace_if_different(&c->index, index) || changed;
    changed = replace_if_different(&c->exponent,
                                   text_or_empty(KD_load_capk_exponent(dev->load, rid.c_str(), ix.c_str()))) ||
              changed;
    changed = replace_if_different(&c->modulus,
                                   text_or_empty(KD_load_capk_modulus(dev->load, rid.c_str(), ix.c_str()))) ||
              changed;
    changed = replace_if_different(&c->checksum,
                                   text_or_empty(KD_load_capk_checksum(dev->load, rid.c_str(), ix.c_str()))) ||
              changed;
    if (!changed) continue;
    std::vector<uint8_t> payload;
    if (!write_capk(&payload, *c, dev)) {
      KD_cros_log_error(dev, KD_RESULT_GENERICFAIL,
                        "Error while trying to write CAPK loading message for %s - %s", rid.c_str(),
                        index.c_str());
      return K_STATE_MACHINE_ERROR;
    }
    *next = kLoadResponse;
    return send_capk(dev, kCapkUpdate, payload);
  }
}

// Receives an update's answer: on success NEXT to `again`; `*refused` when the reader refused
// it (the caller reports the failure).
Status update_answer(KD_dev_t* dev, uint64_t* next, uint64_t again, bool* refused) {
  std::vector<uint8_t> body;
  std::vector<Tlv> tlvs;
  *refused = false;
  // When nothing usable arrived, refused stays false and the caller returns this status without
  // adding an error of its own.
  const Status r = receive(dev, kCapkUpdateResponse, &body, &tlvs);
  if (r != K_STATE_MACHINE_NEXT) return r;
  *refused = status_of(tlvs) != 0;
  *next = again;
  return *refused ? K_STATE_MACHINE_ERROR : K_STATE_MACHINE_NEXT;
}

Status load_response(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  bool refused = false;
  const Status r = update_answer(dev, next, kLoadNext, &refused);
  if (!refused) return r;
  const auto& load = *kept<std::vector<std::string>>(dev, kLoadCapks);
  std::string rid, index;
  // The index still points at the key load_next sent. If it is out of range the two strings stay
  // empty and the error is logged all the same.
  if (current_index(dev) < load.size()) capk_split_key(load[current_index(dev)], &rid, &index);
  KD_cros_log_error(dev, KD_RESULT_GENERICFAIL, "load failed, bad parameter(s) for CAPK %s - %s",
                    rid.c_str(), index.c_str());
  return K_STATE_MACHINE_ERROR;
}

// Blanks the slots load_next did not take, which is why it must run after all keys are placed. The
// list no longer shrinks in this phase, so the index stays valid from one update to the next.
Status empty_next(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  CapkList& empties = *kept<CapkList>(dev, kCapkEmpties);
  for (;;) {
    size_t i = 0;
    if (!next_index(dev, empties.items().size(), &i)) {
      KD_dev_log(dev, KD_LOGLEVEL_INFO, "Finished empty CAPK cleanup.");
      return K_STATE_MACHINE_DONE;
    }
    Capk& c = empties.items()[i];
    if (is_empty_key(c)) continue;
    // The entry is replaced before the update goes out, so an error in empty_response names the
    // empty key and not the one the slot held before.
    c = empty_key(c.slot);
    KD_dev_log(dev, KD_LOGLEVEL_INFO, "    Emptying CAPK from slot %d", c.slot);
    std::vector<uint8_t> payload;
    if (!write_capk(&payload, c, dev)) {
      KD_cros_log_error(dev, KD_RESULT_GENERICFAIL, "Error while trying to empty CAPK from slot %d",
                        c.slot);
      return K_STATE_MACHINE_ERROR;
    }
    *next = kEmptyResponse;
    return send_capk(dev, kCapkUpdate, payload);
  }
}

Status empty_response(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  bool refused = false;
  const Status r = update_answer(dev, next, kEmptyNext, &refused);
  if (!refused) return r;
  const CapkList& empties = *kept<CapkList>(dev, kCapkEmpties);
  const size_t i = current_index(dev);
  // The bounds check keeps the error message from reading past the list; without an entry both
  // texts are empty.
  const std::string rid = i < empties.items().size() ? empties.items()[i].rid : "";
  const std::string index = i < empties.items().size() ? empties.items()[i].index : "";
  KD_cros_log_error(dev, KD_RESULT_GENERICFAIL, "load failed, bad parameter(s) for empty CAPK (%s - %s)",
                    rid.c_str(), index.c_str());
  return K_STATE_MACHINE_ERROR;
}

}  // namespace

// A state that returns NEXT without a target goes on to the row below, so the order of the rows is
// part of the logic. calc_empties depends on this to reach load_next. The two response states set
// their target themselves and so form the loops.
K_state_machine_t* KD_cros_flow_load_capks() {
  return kd::build("load capks", 0,
                   {{kGetList, "request existing CAPK's", nullptr, get_capk_list},
                    {kCalcEmpties, "calculate empty CAPK slots", calc_empties},
                    {kLoadNext, "load next CAPK", load_next},
                    {kLoadResponse, "load CAPK response", load_response},
                    {kEmptyNext, "load next empty CAPK slot", empty_next},
                    {kEmptyResponse, "load empty CAPK slot response", empty_response}});
}

}  // namespace kd::cros
