// Library set-up and tear-down, the supported types and the device languages.

#include <mutex>
#include <new>
#include <vector>

#include "core/conn/connection.h"
#include "core/dev/descriptor.h"
#include "core/dev/framework.h"
#include "kdevices/kd_ipserver.h"
#include "kdevices/kd_msg.h"

// Keeps the process-wide library record, hands out lists of device types and serves a device's two
// language settings. KD_init fills the record before it starts the translations, logging and IP
// server, and KD_deinit undoes this in reverse. The list functions resolve a list and an index
// through one bounds-checked lookup to the type's descriptor, and give a fixed fallback when that
// lookup finds nothing. The record is guarded by its own mutex and the languages by the device's
// lang_lock.
struct KD_type_list_s {
  std::vector<KD_dev_type_t> types;
};

namespace kd {
namespace {

// The order the types are offered in.
constexpr KD_dev_type_t kDisplayOrder[] = {1, 2, 4, 5, 6, 3, 9, 10, 11, 12, 13, 7, 8};
// Appended after the display order when KD_enumerate_types_create gets a nonzero `all`: the list
// then grows from 13 to 15 entries, with types 14 and 15 at indexes 13 and 14.
constexpr KD_dev_type_t kHiddenTypes[] = {14, 15};

// The index is a position in the list, not a type number: index 2 gives type 4 and index 5 gives
// type 3.
const Descriptor* listed(const KD_type_list_t* list, size_t i) {
  if (list == nullptr || i >= list->types.size()) return nullptr;
  return descriptor(list->types[i]);
}

}  // namespace
}  // namespace kd

extern "C" {

KD_EXPORT void KD_init(K_event_loop_t* el, const char* product) noexcept {
  kd::Library& lib = kd::library();
  {
    std::lock_guard<std::mutex> lock(lib.mu);
    lib.el = el;
    // Kept beside the string because std::string cannot hold null; KD_product_desc uses it to
    // answer null when no product was given.
    lib.has_product = product != nullptr;
    lib.product = product != nullptr ? product : "";
  }
  // Called after the block has released lib.mu: the mutex is not recursive, so set-up code that
  // asks for the product description would otherwise lock up.
  KD_init_translations();
  KD_init_logging();
  KD_ipserver_init();
}

KD_EXPORT void KD_init_jni(void) noexcept {}

KD_EXPORT void KD_deinit(void) noexcept {
  KD_ipserver_deinit();
  KD_deinit_logging();
  KD_deinit_translations();
  kd::Library& lib = kd::library();
  std::lock_guard<std::mutex> lock(lib.mu);
  lib.el = nullptr;
  lib.has_product = false;
  lib.product.clear();
}

KD_EXPORT bool KD_set_tls_verify(int level) noexcept { return kd::set_tls_verify(level); }

KD_EXPORT const char* KD_product_desc(void) noexcept {
  kd::Library& lib = kd::library();
  std::lock_guard<std::mutex> lock(lib.mu);
  // The pointer refers to the record's own string and is used after the lock is gone, so it holds
  // only until KD_init or KD_deinit next changes that string.
  return lib.has_product ? lib.product.c_str() : nullptr;
}

KD_EXPORT KD_conn_type_t KD_supported_conns(KD_dev_type_t type) noexcept {
  const kd::Descriptor* d = kd::descriptor(type);
  // An unknown type yields an empty mask, which makes KD_open_int refuse whatever connection type
  // it is tested against.
  return d != nullptr ? d->conns : 0;
}

KD_EXPORT KD_type_list_t* KD_enumerate_types_create(int all) noexcept {
  auto* list = new (std::nothrow) KD_type_list_s;
  if (list == nullptr) return nullptr;
  // Filling the vector can throw, and an exception leaving a noexcept function ends the process,
  // so a failure is turned into null here.
  try {
    list->types.assign(std::begin(kd::kDisplayOrder), std::end(kd::kDisplayOrder));
    if (all) list->types.insert(list->types.end(), std::begin(kd::kHiddenTypes),
                                std::end(kd::kHiddenTypes));
  } catch (...) {
    delete list;
    return nullptr;
  }
  return list;
}

KD_EXPORT void KD_enumerate_types_destroy(KD_type_list_t* list) noexcept { delete list; }

KD_EXPORT size_t KD_enumerate_types_len(const KD_type_list_t* list) noexcept {
  return list != nullptr ? list->types.size() : 0;
}

KD_EXPORT KD_dev_type_t KD_enumerate_types_type(const KD_type_list_t* list, size_t i) noexcept {
  const kd::Descriptor* d = kd::listed(list, i);
  return d != nullptr ? d->type : 0;
}

KD_EXPORT const char* KD_enumerate_types_model(const KD_type_list_t* list, size_t i) noexcept {
  const kd::Descriptor* d = kd::listed(list, i);
  return d != nullptr ? d->model : "Unknown";
}

KD_EXPORT const char* KD_enumerate_types_manuf(const KD_type_list_t* list, size_t i) noexcept {
  const kd::Descriptor* d = kd::listed(list, i);
  return d != nullptr ? d->manuf : "Unknown";
}

KD_EXPORT KD_dev_caps_t KD_enumerate_types_generic_caps(const KD_type_list_t* list,
                                                        size_t i) noexcept {
  const kd::Descriptor* d = kd::listed(list, i);
  return d != nullptr ? d->caps : 0;
}

KD_EXPORT KD_conn_type_t KD_enumerate_types_conns(const KD_type_list_t* list,
                                                  size_t i) noexcept {
  const kd::Descriptor* d = kd::listed(list, i);
  return d != nullptr ? d->conns : 0;
}

KD_EXPORT KD_lang_t KD_dev_get_default_language(KD_dev_t* dev) noexcept {
  if (dev == nullptr) return KD_LANG_EN;
  std::lock_guard<std::mutex> lock(dev->lang_lock);
  return dev->default_lang;
}

KD_EXPORT KD_lang_t KD_dev_get_current_language(KD_dev_t* dev) noexcept {
  if (dev == nullptr) return KD_LANG_EN;
  std::lock_guard<std::mutex> lock(dev->lang_lock);
  return dev->current_lang;
}

KD_EXPORT KD_result_t KD_dev_set_default_language(KD_dev_t* dev, KD_lang_t lang) noexcept {
  if (dev == nullptr) return KD_RESULT_INVALIDUSE;
  {
    std::lock_guard<std::mutex> lock(dev->lang_lock);
    // Takes effect at the next accepted open, when KD_open_int copies the default into the current
    // language; a device already open keeps its current one.
    dev->default_lang = lang;
  }
  KD_dev_log(dev, KD_LOGLEVEL_INFO, "set default language: %s", KD_lang_to_string(lang));
  return KD_RESULT_SUCCESS;
}

KD_EXPORT KD_result_t KD_dev_set_current_language(KD_dev_t* dev, KD_lang_t lang) noexcept {
  if (dev == nullptr) return KD_RESULT_INVALIDUSE;
  {
    std::lock_guard<std::mutex> lock(dev->lang_lock);
    // Lasts until the next accepted open, which overwrites it with the default language.
    dev->current_lang = lang;
  }
  KD_dev_log(dev, KD_LOGLEVEL_INFO, "set current language: %s", KD_lang_to_string(lang));
  return KD_RESULT_SUCCESS;
}

}  // extern "C"
