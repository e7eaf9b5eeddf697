/*
 * Keeps EMV field values at three levels: global, per RID and per AID, the last two split into
 * contact and contactless tables. An identifier's length alone decides its level, so the public
 * calls classify it before touching a table. Reads then go from the most specific level to the
 * global one, while writes change just the level named. Public keys, stored by RID and index, and
 * configuration fields are kept beside them, and merge_from() lays all of this from one load over
 * another.
 */
#include "core/load/load.h"

#include <strings.h>

#include <cstring>

#include "kbase/money.hpp"

namespace kd {
namespace {

const char* find_field(const FieldTable* t, uint32_t field) {
  if (t == nullptr) return nullptr;
  auto it = t->find(field);
  return it == t->end() ? nullptr : it->second.c_str();
}

const char* find_field(const FieldTable& t, uint32_t field) { return find_field(&t, field); }

bool non_empty(const FieldTable* t) { return t != nullptr && !t->empty(); }

// Reads kRidLength characters unchecked, so call it only after classify() has returned kRid or
// kAid. The view points into the caller's string.
std::string_view rid_of(const char* identifier) { return {identifier, kRidLength}; }

}  // namespace

// Null and empty mean global. A string shorter than kRidLength is refused, one of exactly that
// length is a RID, and anything longer is an AID that starts with its RID. The characters
// themselves are not examined.
IdKind classify(const char* identifier) {
  if (identifier == nullptr || identifier[0] == '\0') return IdKind::kGlobal;
  const size_t len = std::strlen(identifier);
  if (len < kRidLength) return IdKind::kRefused;
  return len == kRidLength ? IdKind::kRid : IdKind::kAid;
}

// A null or empty value erases the field. The interface is ignored for global fields, which have a
// single table.
bool Load::set_emvfield(const char* identifier, uint32_t field, const char* value,
                        bool contactless) {
  const IdKind kind = classify(identifier);
  if (kind == IdKind::kRefused) return false;
  FieldTable* t = &global_;
  if (kind != IdKind::kGlobal) {
    // Tables are made before the value is looked at, and stay when their last field is erased.
    // has_raid() still finds such an empty AID table, whereas has_params() looks for fields.
    RidEntry& rid = rids_.get_or_add(rid_of(identifier));
    const Iface iface = iface_of(contactless);
    t = kind == IdKind::kRid ? &rid.fields[iface] : &rid.aids[iface].get_or_add(identifier);
  }
  if (value == nullptr || value[0] == '\0') {
    t->erase(field);
  } else {
    (*t)[field] = value;
  }
  return true;
}

// Returns the table of exactly this level, without falling back; null when the identifier is
// refused or nothing was stored for it.
const FieldTable* Load::table(const char* identifier, bool contactless) const {
  const IdKind kind = classify(identifier);
  if (kind == IdKind::kGlobal) return &global_;
  if (kind == IdKind::kRefused) return nullptr;
  const RidEntry* rid = rids_.find(rid_of(identifier));
  if (rid == nullptr) return nullptr;
  const Iface iface = iface_of(contactless);
  return kind == IdKind::kRid ? &rid->fields[iface] : rid->aids[iface].find(identifier);
}

// The level outranks the interface. A contactless read for an AID tries AID contactless, AID
// contact, RID contactless, RID contact, then global, so a value in the AID's contact table wins
// over one in the RID's contactless table. A contact read skips the contactless steps.
const char* Load::get_emvfield(const char* identifier, uint32_t field, bool contactless) const {
  const IdKind kind = classify(identifier);
  if (kind == IdKind::kRefused) return nullptr;
  if (kind != IdKind::kGlobal) {
    if (const RidEntry* rid = rids_.find(rid_of(identifier))) {
      if (kind == IdKind::kAid) {
        if (contactless) {
          if (const char* v = find_field(rid->aids[kContactless].find(identifier), field)) return v;
        }
        if (const char* v = find_field(rid->aids[kContact].find(identifier), field)) return v;
      }
      if (contactless) {
        if (const char* v = find_field(rid->fields[kContactless], field)) return v;
      }
      if (const char* v = find_field(rid->fields[kContact], field)) return v;
    }
  }
  return find_field(global_, field);
}

// Falls back from AID to RID but stays on the interface asked for. The global table serves contact
// reads only, so a contactless read that finds nothing returns null even if the field is set
// globally.
const char* Load::get_emvfield_exact(const char* identifier, uint32_t field,
                                     bool contactless) const {
  const IdKind kind = classify(identifier);
  if (kind == IdKind::kRefused) return nullptr;
  const Iface iface = iface_of(contactless);
  if (kind != IdKind::kGlobal) {
    if (const RidEntry* rid = rids_.find(rid_of(identifier))) {
      if (kind == IdKind::kAid) {
        if (const char* v = find_field(rid->aids[iface].find(identifier), field)) return v;
      }
      if (const char* v = find_field(rid->fields[iface], field)) return v;
    }
  }
  return contactless ? nullptr : find_field(global_, field);
}

const char* Load::get_config(uint32_t field) const {
  auto it = config_.find(field);
  return it == config_.end() ? nullptr : it->second.c_str();
}

bool Load::has_params(const char* identifier, Iface iface) const {
  switch (classify(identifier)) {
    case IdKind::kRefused:
      return false;
    case IdKind::kAid: {
      const RidEntry* rid = rids_.find(rid_of(identifier));
      if (rid == nullptr) return false;
      // An AID also counts when just its RID has fields, because reads for the AID would fall back
      // to them.
      return non_empty(rid->aids[iface].find(identifier)) || !rid->fields[iface].empty();
    }
    case IdKind::kRid: {
      const RidEntry* rid = rids_.find(identifier);
      return rid != nullptr && !rid->fields[iface].empty();
    }
    case IdKind::kGlobal:
      break;
  }
  // The global table is not split by interface, so its being non-empty says nothing about one of
  // them. Only the floor limit field belonging to the interface counts; failing that, any RID or
  // AID field on that interface does.
  const uint32_t floor_limit =
      iface == kContact ? KD_LOAD_FIELD_OFFLINE_FLOOR_LIMIT : KD_LOAD_FIELD_CTLS_FLOOR_LIMIT;
  if (global_.count(floor_limit) != 0) return true;
  for (const auto& rid : rids_.entries()) {
    if (!rid->value.fields[iface].empty()) return true;
    for (const auto& aid : rid->value.aids[iface].entries()) {
      if (!aid->value.empty()) return true;
    }
  }
  return false;
}

// With both interface bits set, the contact side alone is checked. A RID counts when it has at
// least one AID table there, its own fields being ignored; an AID must be stored itself.
bool Load::has_raid(const char* identifier, unsigned interfaces) const {
  Iface iface;
  if (interfaces & KD_LOAD_IFACE_CONTACT) {
    iface = kContact;
  } else if (interfaces & KD_LOAD_IFACE_CONTACTLESS) {
    iface = kContactless;
  } else {
    return false;
  }
  const IdKind kind = classify(identifier);
  if (kind != IdKind::kRid && kind != IdKind::kAid) return false;
  const RidEntry* rid = rids_.find(rid_of(identifier));
  if (rid == nullptr) return false;
  if (kind == IdKind::kRid) return !rid->aids[iface].empty();
  return rid->aids[iface].find(identifier) != nullptr;
}

// The first stored contact AID that matches decides, not the longest, and the search ends there
// even if its amount is missing or unreadable. With `prefix`, a stored AID two characters shorter
// than `aid` matches when all its characters agree, ignoring case. A result of 0 can therefore
// mean no match, no amount or a true zero.
int64_t Load::nocvm_amount(const char* aid, bool prefix) const {
  if (classify(aid) != IdKind::kAid) return 0;
  const RidEntry* rid = rids_.find(rid_of(aid));
  if (rid == nullptr) return 0;
  const size_t aid_len = std::strlen(aid);
  for (const auto& entry : rid->aids[kContact].entries()) {
    const std::string& candidate = entry->key;
    const bool match = strcasecmp(candidate.c_str(), aid) == 0 ||
                       (prefix && candidate.size() <= aid_len &&
                        strncasecmp(candidate.c_str(), aid, candidate.size()) == 0);
    if (!match) continue;
    // Read through the stored AID, so the limit may also come from its RID or the global table.
    const char* text = get_emvfield(candidate.c_str(), KD_LOAD_FIELD_NOCVM_LIMIT, false);
    int64_t cents = 0;
    if (text == nullptr || !k::parse_money(text, &cents).ok()) return 0;
    return cents;
  }
  return 0;
}

// All parts are checked before anything is added, so a refused key leaves no empty entry. Adding
// the same RID and index again replaces the whole key.
bool Load::add_capk(const char* rid, const char* index, const char* modulus, const char* exponent,
                    const char* checksum) {
  if (classify(rid) != IdKind::kRid) return false;
  for (const char* part : {index, modulus, exponent, checksum}) {
    if (part == nullptr || part[0] == '\0') return false;
  }
  Capk& key = capks_.get_or_add(rid).get_or_add(index);
  key = Capk{rid, index, modulus, exponent, checksum};
  return true;
}

const Capk* Load::find_capk(const char* rid, const char* index) const {
  if (classify(rid) != IdKind::kRid || index == nullptr || index[0] == '\0') return nullptr;
  const OrderedMap<Capk>* keys = capks_.find(rid);
  return keys == nullptr ? nullptr : keys->find(index);
}

// Values from `src` win, and fields found only here stay: {1:a, 2:b} merged with {2:c, 3:d} gives
// {1:a, 2:c, 3:d}. A field absent from `src` is thus not erased.
void Load::merge_from(const Load& src) {
  if (&src == this) return;
  for (Iface iface : {kContact, kContactless}) {
    for (const auto& rid : src.rids_.entries()) {
      RidEntry& dst_rid = rids_.get_or_add(rid->key);
      for (const auto& aid : rid->value.aids[iface].entries()) {
        FieldTable& dst_aid = dst_rid.aids[iface].get_or_add(aid->key);
        for (const auto& [field, value] : aid->value) dst_aid[field] = value;
      }
      for (const auto& [field, value] : rid->value.fields[iface]) {
        dst_rid.fields[iface][field] = value;
      }
    }
  }
  for (const auto& [field, value] : src.global_) global_[field] = value;
  for (const auto& rid : src.capks_.entries()) {
    for (const auto& key : rid->value.entries()) {
      const Capk& c = key->value;
      // Goes through add_capk(), so a key is replaced as a whole and its parts are not mixed with
      // those of an older one.
      add_capk(c.rid.c_str(), c.index.c_str(), c.modulus.c_str(), c.exponent.c_str(),
               c.checksum.c_str());
    }
  }
  for (const auto& [field, value] : src.config_) config_[field] = value;
}

}  // namespace kd
