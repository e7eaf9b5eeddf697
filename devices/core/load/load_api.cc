// The exported calls of the EMV configuration record.

#include <new>

#include "core/load/load.h"
#include "kbase/list.h"
#include "kdevices/kd_load.h"

namespace {

// A new list of `keys`, or NULL when there are none (or no memory).
template <class V>
K_str_list_t* key_list(const kd::OrderedMap<V>& map) {
  // A map without entries and a failed allocation both end in NULL, so callers cannot tell the two
  // apart.
  if (map.empty()) return nullptr;
  K_str_list_t* list = K_str_list_create(0);
  if (list == nullptr) return nullptr;
  for (const auto& e : map.entries()) {
    // A failed append throws the partial list away, so a caller gets either every key, in the
    // order the keys were first added, or NULL.
    if (!K_str_list_append(list, e->key.c_str())) {
      K_str_list_destroy(list);
      return nullptr;
    }
  }
  // Nothing here keeps the pointer, so the list belongs to the caller from now on.
  return list;
}

// Shared lookup of the three capk getters below; the member pointer picks which string of the key
// is returned. The result points into the record itself, not to a copy, so it must not be used
// after the record is destroyed.
const char* capk_part(const KD_load_t* load, const char* rid, const char* index,
                      std::string kd::Capk::*part) {
  if (load == nullptr) return nullptr;
  const kd::Capk* key = load->rep.find_capk(rid, index);
  return key == nullptr ? nullptr : (key->*part).c_str();
}

}  // namespace

extern "C" {

// Plain new would throw std::bad_alloc, and an exception leaving a noexcept function ends the
// process. With std::nothrow a failed allocation of the record comes back as NULL.
KD_EXPORT KD_load_t* KD_load_create(void) noexcept { return new (std::nothrow) KD_load_s(); }

// Deleting NULL does nothing. Strings obtained from the getters live inside the record and go with
// it.
KD_EXPORT void KD_load_destroy(KD_load_t* load) noexcept { delete load; }

// The record's maps hold their entries through unique_ptr and so have no copy constructor; the
// duplicate is a merge into a fresh, empty record. A member added to kd::Load therefore has to be
// handled in merge_from as well, or duplicates will lack it.
KD_EXPORT KD_load_t* KD_load_duplicate(const KD_load_t* load) noexcept {
  if (load == nullptr) return nullptr;
  KD_load_t* copy = KD_load_create();
  if (copy != nullptr) copy->rep.merge_from(load->rep);
  return copy;
}

// The record behind *destination is changed in place and the caller's pointer is never replaced. A
// NULL *destination is left as it is: no record is created for it.
KD_EXPORT void KD_load_merge(KD_load_t** destination, const KD_load_t* source) noexcept {
  if (destination == nullptr || *destination == nullptr || source == nullptr) return;
  (*destination)->rep.merge_from(source->rep);
}

KD_EXPORT bool KD_load_set_emvfield(KD_load_t* load, const char* identifier, KD_load_field_t field,
                                    const char* value, bool contactless) noexcept {
  // A NULL record yields false; with a record, the result is that of Load::set_emvfield.
  return load != nullptr && load->rep.set_emvfield(identifier, field, value, contactless);
}

KD_EXPORT const char* KD_load_get_emvfield(const KD_load_t* load, const char* identifier,
                                           KD_load_field_t field, bool contactless) noexcept {
  return load == nullptr ? nullptr : load->rep.get_emvfield(identifier, field, contactless);
}

KD_EXPORT const char* KD_load_get_emvfield_exact_iface(const KD_load_t* load,
                                                       const char* identifier,
                                                       KD_load_field_t field,
                                                       bool contactless) noexcept {
  return load == nullptr ? nullptr : load->rep.get_emvfield_exact(identifier, field, contactless);
}

// Lists the field ids, not the values, of the one table that the identifier and interface select.
// The table is a std::map, so the ids come out in ascending order.
KD_EXPORT K_u64_list_t* KD_load_get_emvfields(const KD_load_t* load, const char* identifier,
                                              bool contactless) noexcept {
  if (load == nullptr) return nullptr;
  const kd::FieldTable* table = load->rep.table(identifier, contactless);
  // An unknown table and a table without fields give the same answer, NULL.
  if (table == nullptr || table->empty()) return nullptr;
  K_u64_list_t* list = K_u64_list_create(0);
  if (list == nullptr) return nullptr;
  for (const auto& entry : *table) {
    // The 32-bit field id widens to the list's 64-bit element without loss.
    if (!K_u64_list_append(list, entry.first)) {
      K_u64_list_destroy(list);
      return nullptr;
    }
  }
  return list;
}

// The result tells only whether there was a record. A NULL value does not remove the field:
// set_config stores it as an empty string.
KD_EXPORT bool KD_load_set_configfield(KD_load_t* load, KD_load_config_t field,
                                       const char* value) noexcept {
  if (load == nullptr) return false;
  load->rep.set_config(field, value);
  return true;
}

KD_EXPORT const char* KD_load_get_configfield(const KD_load_t* load,
                                              KD_load_config_t field) noexcept {
  return load == nullptr ? nullptr : load->rep.get_config(field);
}

KD_EXPORT K_str_list_t* KD_load_get_rids(const KD_load_t* load) noexcept {
  return load == nullptr ? nullptr : key_list(load->rep.rids());
}

// Only an identifier that classifies as a RID is accepted; a full AID, the global identifier or a
// refused one gives NULL, as does a RID the record doesn't hold.
KD_EXPORT K_str_list_t* KD_load_get_aids(const KD_load_t* load, const char* rid,
                                         unsigned interfaces) noexcept {
  if (load == nullptr || kd::classify(rid) != kd::IdKind::kRid) return nullptr;
  const kd::RidEntry* entry = load->rep.rid_entry(rid);
  if (entry == nullptr) return nullptr;
  K_str_list_t* list = nullptr;
  // Indexed by kd::Iface, so the order must stay contact (0), then contactless (1).
  const unsigned bits[] = {KD_LOAD_IFACE_CONTACT, KD_LOAD_IFACE_CONTACTLESS};
  for (kd::Iface iface : {kd::kContact, kd::kContactless}) {
    if ((interfaces & bits[iface]) == 0) continue;
    // Contact AIDs come first, then the contactless ones. An AID configured for both interfaces
    // appears twice when both bits are requested, since nothing here removes duplicates.
    for (const auto& aid : entry->aids[iface].entries()) {
      // The list is created at the first match, so a RID with no AIDs on the requested interfaces
      // gives NULL instead of an empty list.
      if (list == nullptr && (list = K_str_list_create(0)) == nullptr) return nullptr;
      if (!K_str_list_append(list, aid->key.c_str())) {
        K_str_list_destroy(list);
        return nullptr;
      }
    }
  }
  return list;
}

KD_EXPORT bool KD_load_has_contact(const KD_load_t* load, const char* identifier) noexcept {
  return load != nullptr && load->rep.has_params(identifier, kd::kContact);
}

KD_EXPORT bool KD_load_has_cless(const KD_load_t* load, const char* identifier) noexcept {
  return load != nullptr && load->rep.has_params(identifier, kd::kContactless);
}

KD_EXPORT bool KD_load_has_raid(const KD_load_t* load, const char* identifier,
                                unsigned interfaces) noexcept {
  return load != nullptr && load->rep.has_raid(identifier, interfaces);
}

KD_EXPORT int64_t KD_load_get_nocvm_amount(const KD_load_t* load, const char* aid,
                                           bool prefix) noexcept {
  return load == nullptr ? 0 : load->rep.nocvm_amount(aid, prefix);
}

KD_EXPORT int KD_load_add_capk(KD_load_t* load, const char* rid, const char* key_index,
                               const char* modulus, const char* exponent,
                               const char* checksum) noexcept {
  // The bool of Load::add_capk becomes 1 or 0 here; a NULL record counts as a failure.
  return load != nullptr && load->rep.add_capk(rid, key_index, modulus, exponent, checksum) ? 1 : 0;
}

KD_EXPORT K_str_list_t* KD_load_capks_rids(const KD_load_t* load) noexcept {
  return load == nullptr ? nullptr : key_list(load->rep.capks());
}

KD_EXPORT K_str_list_t* KD_loaddata_capk_key_indexes(const KD_load_t* load,
                                                     const char* rid) noexcept {
  // The RID check comes before the lookup, so an identifier of another kind gives NULL without
  // touching the key table.
  if (load == nullptr || kd::classify(rid) != kd::IdKind::kRid) return nullptr;
  const kd::OrderedMap<kd::Capk>* keys = load->rep.capks().find(rid);
  return keys == nullptr ? nullptr : key_list(*keys);
}

KD_EXPORT const char* KD_load_capk_modulus(const KD_load_t* load, const char* rid,
                                           const char* key_index) noexcept {
  return capk_part(load, rid, key_index, &kd::Capk::modulus);
}

KD_EXPORT const char* KD_load_capk_exponent(const KD_load_t* load, const char* rid,
                                            const char* key_index) noexcept {
  return capk_part(load, rid, key_index, &kd::Capk::exponent);
}

KD_EXPORT const char* KD_load_capk_checksum(const KD_load_t* load, const char* rid,
                                            const char* key_index) noexcept {
  return capk_part(load, rid, key_index, &kd::Capk::checksum);
}

}  // extern "C"
