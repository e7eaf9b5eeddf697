// The chip data of the running operation: the AID of a TLV text and the "icc" result key.

#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/dev/device.h"
#include "core/dev/framework.h"
#include "kbase/handles.hpp"
#include "ktlv/tlv.h"

namespace {

using TagSet = k::DictPtr;

TagSet parse(const char* hex) { return TagSet(K_tlv_parse_tlv(hex, nullptr, 0)); }

bool empty(const char* s) { return s == nullptr || *s == '\0'; }

// The existing "icc" value with the tags of `hex` merged in (those of `hex` win); false when
// either is not TLV.
bool merge_into(K_hash_dict_t* result, const char* existing, const char* hex) {
  TagSet older = parse(existing);
  TagSet newer = parse(hex);
  if (older == nullptr || newer == nullptr || !K_tlv_merge(older.get(), newer.get())) return false;
  char* merged = K_tlv_output_tlv(0, older.get(), nullptr, 0);
  if (merged == nullptr) return false;
  const bool ok = K_hash_dict_insert(result, "icc", merged);
  std::free(merged);
  return ok;
}

}  // namespace

extern "C" {

KD_EXPORT bool KD_icc_get_aid(const char* tlv_hex, char* out, size_t size) noexcept {
  if (tlv_hex == nullptr || out == nullptr || size < 11) return false;
  TagSet tags = parse(tlv_hex);
  if (tags == nullptr) return false;
  for (const char* tag : {"4F", "84", "9F06"}) {
    const char* value = K_tlv_tag_get_data_raw(tags.get(), tag);
    if (empty(value)) continue;
    const size_t len = std::strlen(value);
    if (len >= size) return false;
    std::memcpy(out, value, len + 1);
    return true;
  }
  return false;
}

KD_EXPORT bool KD_icc_set(KD_dev_t* dev, const char* tlv_hex, bool merge) noexcept {
  if (dev == nullptr) return false;
  kd::ensure_result(dev, 8);
  K_hash_dict_t* result = dev->result;
  if (result == nullptr) return false;
  const char* existing = K_hash_dict_get(result, "icc");
  if (!merge) {
    if (empty(tlv_hex)) {
      K_hash_dict_remove(result, "icc");
      return true;
    }
    return K_hash_dict_insert(result, "icc", tlv_hex);
  }
  if (empty(tlv_hex)) return true;
  // "yes" only says that chip data exists; real TLV replaces it and is never replaced by it.
  if (existing == nullptr || std::strcmp(existing, "yes") == 0) {
    return K_hash_dict_insert(result, "icc", tlv_hex);
  }
  if (std::strcmp(tlv_hex, "yes") == 0) return true;
  return merge_into(result, existing, tlv_hex);
}

}  // extern "C"
