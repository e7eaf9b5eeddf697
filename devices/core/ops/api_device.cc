// Device operations: capabilities, keys and MACs, files and printing, information, load,
// small device actions, language and the delay.

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "core/dev/framework.h"
#include "core/ops/args.h"
#include "kbase/buf.h"
#include "kbase/wall_clock.hpp"

namespace kd {
namespace {

// Defines the device operations and the exported calls that start them. Each OpDef holds a name, a
// test of whether the driver supports the operation, an optional function that describes the
// arguments as text, and the function that does the work, mostly by calling a driver slot. An
// exported call checks what it can, packs its parameters into Args under KD_ARG_ keys and hands
// both to kd::submit(). The work function reads the parameters back under the same keys, so the
// two sides must be changed together.
size_t len_of(const char* s) { return s != nullptr ? std::strlen(s) : 0; }

// Largest host file an upload reads.
constexpr size_t kMaxUploadBytes = 10485760;

// Has the untyped signature that Args::owned() takes for releasing a value.
void destroy_buf(void* p) { K_buf_destroy(static_cast<K_buf_t*>(p)); }

// A device file name may not leave the directory it is written to.
bool safe_device_name(const char* name) {
  // No name is allowed, as the device name is optional. Otherwise both kinds of slash and any ".."
  // are refused, so "logo.png" passes while "a/b", "a\b" and even "a..b" do not.
  if (name == nullptr) return true;
  return std::strchr(name, '/') == nullptr && std::strchr(name, '\\') == nullptr &&
         std::strstr(name, "..") == nullptr;
}

// Reads the whole file; false when it cannot be read. `too_big` when it exceeds the limit.
bool read_file(const char* path, K_buf_t* out, bool* too_big) {
  *too_big = false;
  // Binary mode keeps the bytes as they are on platforms that translate line ends.
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  uint8_t chunk[65536];
  bool ok = true;
  for (;;) {
    size_t n = std::fread(chunk, 1, sizeof chunk, f);
    if (n > 0) {
      // Tested before the append, so `out` never grows past the limit. A file of exactly 10485760
      // bytes fills 160 chunks and passes; one more byte sets `too_big`. On failure `out` may hold
      // the part read so far, which the caller must throw away.
      if (K_buf_len(out) + n > kMaxUploadBytes) {
        *too_big = true;
        ok = false;
        break;
      }
      K_buf_add(out, chunk, n);
    }
    if (n < sizeof chunk) {
      // A short read means either the end of the file or an error, and only ferror() tells them
      // apart. A file whose size is a multiple of the chunk ends with a read of 0 bytes and comes
      // through here too.
      ok = std::ferror(f) == 0;
      break;
    }
  }
  std::fclose(f);
  return ok;
}

// For operations whose slot takes nothing but the device. `slot` is pasted in as a member name
// twice: with `info` the support test becomes s.info != nullptr and the work becomes
// d->slots.info(d). The null in between means there are no arguments to describe.
#define KD_SIMPLE_OP(var, text, slot)                                             \
  const OpDef var{text, [](const KD_driver_slots_t& s) { return s.slot != nullptr; }, \
                  nullptr,                                                        \
                  [](KD_dev_t* d, K_store_t*) -> KD_result_t { return d->slots.slot(d); }};

KD_SIMPLE_OP(kInfo, "device info", info)
KD_SIMPLE_OP(kCondition, "condition", condition)
KD_SIMPLE_OP(kLoas, "loas", loas)
KD_SIMPLE_OP(kGetLoadid, "get device load identifier", get_loadid)
KD_SIMPLE_OP(kGetCredentials, "get credentials", get_credentials)
KD_SIMPLE_OP(kRemoveCard, "remove card", remove_card)
KD_SIMPLE_OP(kResetState, "Clear state", reset_state)
KD_SIMPLE_OP(kReadBarcode, "read barcode", read_barcode)
KD_SIMPLE_OP(kCashdrawerOpen, "open cash drawer", cashdrawer_open)
KD_SIMPLE_OP(kHeartbeat, "heartbeat", heartbeat)
#undef KD_SIMPLE_OP

const OpDef kCapabilities{
    "device capabilities", [](const KD_driver_slots_t& s) { return s.caps != nullptr; }, nullptr,
    [](KD_dev_t* d, K_store_t*) -> KD_result_t {
      // The bit set is returned as a decimal string in the result, so a value of 5 is stored as
      // "5". The temporary string lives until the insert call has returned.
      const uint32_t caps = d->slots.caps(d);
      K_hash_dict_insert(d->result, "capabilities", std::to_string(caps).c_str());
      return KD_RESULT_SUCCESS;
    }};

const OpDef kNeedsReboot{
    "needs reboot", [](const KD_driver_slots_t& s) { return s.caps != nullptr; }, nullptr,
    [](KD_dev_t* d, K_store_t*) -> KD_result_t {
      // Answered from the flag in the device record without calling the driver, although support
      // is judged by the `caps` slot.
      KD_dev_log(d, KD_LOGLEVEL_PARAMS,
                 d->needs_reboot ? "Dev NEEDs reboot" : "Dev does NOT need reboot");
      K_hash_dict_insert(d->result, "needs_reboot", d->needs_reboot ? "yes" : "no");
      return KD_RESULT_SUCCESS;
    }};

const OpDef kE2eLoad{
    "e2e load", [](const KD_driver_slots_t& s) { return s.e2e_load != nullptr; },
    [](KD_dev_t*, const K_store_t* a) {
      // Only the length of the package is put in the text, so key material stays out of it. The
      // key and MAC operations below keep to the same rule.
      return format("Package: <%zu bytes>, reload: %s", len_of(arg_str(a, KD_ARG_KEY_PACKAGE)),
                    arg_flag(a, KD_ARG_RELOAD) ? "YES" : "NO");
    },
    [](KD_dev_t* d, K_store_t* a) -> KD_result_t {
      return d->slots.e2e_load(d, or_empty(arg_str(a, KD_ARG_KEY_PACKAGE)),
                               arg_flag(a, KD_ARG_RELOAD));
    }};

const OpDef kMsKeyLoad{
    "master/session key load", [](const KD_driver_slots_t& s) { return s.ms_key_load != nullptr; },
    [](KD_dev_t*, const K_store_t* a) {
      // A length of 0 stands for a key that was not given.
      return format("pin: <%zu bytes>, mac: <%zu byte>, dec: <%zu bytes>",
                    len_of(arg_str(a, KD_ARG_PIN_KEY)), len_of(arg_str(a, KD_ARG_MAC_KEY)),
                    len_of(arg_str(a, KD_ARG_DATA_KEY)));
    },
    [](KD_dev_t* d, K_store_t* a) -> KD_result_t {
      return d->slots.ms_key_load(d, or_empty(arg_str(a, KD_ARG_PIN_KEY)),
                                  or_empty(arg_str(a, KD_ARG_MAC_KEY)),
                                  or_empty(arg_str(a, KD_ARG_DATA_KEY)));
    }};

const OpDef kMacGenerate{
    "MAC generate", [](const KD_driver_slots_t& s) { return s.mac_generate != nullptr; },
    [](KD_dev_t*, const K_store_t* a) {
      return format("key: <%zu bytes>, macdata: <%zu bytes>, enhanced: %s",
                    len_of(arg_str(a, KD_ARG_KEY)), len_of(arg_str(a, KD_ARG_MAC_DATA)),
                    arg_flag(a, KD_ARG_ENHANCED) ? "TRUE" : "FALSE");
    },
    [](KD_dev_t* d, K_store_t* a) -> KD_result_t {
      return d->slots.mac_generate(d, or_empty(arg_str(a, KD_ARG_KEY)),
                                   or_empty(arg_str(a, KD_ARG_MAC_DATA)),
                                   arg_flag(a, KD_ARG_ENHANCED));
    }};

const OpDef kMacVerify{
    "MAC verify", [](const KD_driver_slots_t& s) { return s.mac_verify != nullptr; },
    [](KD_dev_t*, const K_store_t* a) {
      return format("key: <%zu bytes>, macdata: <%zu bytes>, mac: <%zu bytes>",
                    len_of(arg_str(a, KD_ARG_KEY)), len_of(arg_str(a, KD_ARG_MAC_DATA)),
                    len_of(arg_str(a, KD_ARG_MAC_KEY)));
    },
    [](KD_dev_t* d, K_store_t* a) -> KD_result_t {
      // The MAC to compare travels under KD_ARG_MAC_KEY, the same key that carries the MAC key in
      // a master/session load. KD_dev_macverify() stores it there, so both places have to agree.
      return d->slots.mac_verify(d, or_empty(arg_str(a, KD_ARG_KEY)),
                                 or_empty(arg_str(a, KD_ARG_MAC_DATA)),
                                 or_empty(arg_str(a, KD_ARG_MAC_KEY)));
    }};

// A device file name that could leave its directory ends the upload before anything is read
// or sent.
KD_result_t refuse_unsafe_name(KD_dev_t* d, const K_store_t* a) {
  // Success here means only that the upload may go on; the caller compares against it and returns
  // anything else as the operation's result.
  if (safe_device_name(arg_str(a, KD_ARG_DEVICE_FILE))) return KD_RESULT_SUCCESS;
  set_error(d, "Filename contains characters that are not allowed");
  return KD_RESULT_INVALIDUSE;
}

const OpDef kUploadFile{
    "upload file", [](const KD_driver_slots_t& s) { return s.upload_file != nullptr; },
    [](KD_dev_t*, const K_store_t* a) {
      return format("filename: %s, filename (device): %s", or_empty(arg_str(a, KD_ARG_HOST_PATH)),
                    or_empty(arg_str(a, KD_ARG_DEVICE_FILE)));
    },
    [](KD_dev_t* d, K_store_t* a) -> KD_result_t {
      // Checked before the host file is opened, so a refused name costs no reading.
      if (KD_result_t r = refuse_unsafe_name(d, a); r != KD_RESULT_SUCCESS) return r;
      // Starts empty and grows as read_file() appends. Every return from here on has to destroy
      // it.
      K_buf_t* data = K_buf_create(0);
      if (data == nullptr) return KD_RESULT_GENERICFAIL;
      bool too_big = false;
      // The two failures are kept apart: a file over the limit gives PARAMNOTSUPPORTED with an
      // error text, while one that cannot be opened or read gives NOTFOUND.
      if (!read_file(or_empty(arg_str(a, KD_ARG_HOST_PATH)), data, &too_big)) {
        K_buf_destroy(data);
        if (too_big) {
          // Sending part of a file would leave a corrupt file on the device.
          set_error(d, "File too large");
          return KD_RESULT_PARAMNOTSUPPORTED;
        }
        return KD_RESULT_NOTFOUND;
      }
      KD_result_t r = d->slots.upload_file(d, K_buf_data(data), K_buf_len(data),
                                           or_empty(arg_str(a, KD_ARG_DEVICE_FILE)));
      // The bytes are gone once the slot has returned, so a driver that sends them later must have
      // made its own copy.
      K_buf_destroy(data);
      return r;
    }};

const OpDef kUploadFileData{
    "upload file data", [](const KD_driver_slots_t& s) { return s.upload_file != nullptr; },
    [](KD_dev_t*, const K_store_t* a) {
      const auto* data = static_cast<const K_buf_t*>(arg_ptr(a, KD_ARG_DATA));
      return format("Data len: %zu bytes, filename (device): %s", K_buf_len(data),
                    or_empty(arg_str(a, KD_ARG_DEVICE_FILE)));
    },
    [](KD_dev_t* d, K_store_t* a) -> KD_result_t {
      // Uses the same slot and the same name check as kUploadFile; only the source of the bytes
      // differs.
      if (KD_result_t r = refuse_unsafe_name(d, a); r != KD_RESULT_SUCCESS) return r;
      // The buffer belongs to the argument store, which got it with its destroy function, so it
      // must not be destroyed here.
      const auto* data = static_cast<const K_buf_t*>(arg_ptr(a, KD_ARG_DATA));
      return d->slots.upload_file(d, K_buf_data(data), K_buf_len(data),
                                  or_empty(arg_str(a, KD_ARG_DEVICE_FILE)));
    }};

const OpDef kPrint{
    "print", [](const KD_driver_slots_t& s) { return s.print != nullptr; },
    [](KD_dev_t*, const K_store_t* a) {
      return format("Data len: %zu bytes",
                    K_buf_len(static_cast<const K_buf_t*>(arg_ptr(a, KD_ARG_DATA))));
    },
    [](KD_dev_t* d, K_store_t* a) -> KD_result_t {
      // Borrowed from the argument store, as in the upload above.
      const auto* data = static_cast<const K_buf_t*>(arg_ptr(a, KD_ARG_DATA));
      return d->slots.print(d, K_buf_data(data), K_buf_len(data));
    }};

const OpDef kSetDatetime{
    "Set datetime", [](const KD_driver_slots_t& s) { return s.set_datetime != nullptr; },
    [](KD_dev_t*, const K_store_t*) {
      // The clock is read here and again when the slot is called, so the time in this text can be
      // slightly earlier or later than the one the device gets.
      return format("ts: %lld", static_cast<long long>(k::wall_clock().now()));
    },
    [](KD_dev_t* d, K_store_t*) -> KD_result_t {
      // The process's wall clock, so that a test can set the time the device is given.
      return d->slots.set_datetime(d, k::wall_clock().now());
    }};

const OpDef kLoad{
    "device load", [](const KD_driver_slots_t& s) { return s.load != nullptr; },
    [](KD_dev_t*, const K_store_t* a) {
      return format("Full load: %s", arg_flag(a, KD_ARG_FULL_LOAD) ? "YES" : "NO");
    },
    [](KD_dev_t* d, K_store_t* a) -> KD_result_t {
      return d->slots.load(d, arg_flag(a, KD_ARG_FULL_LOAD));
    }};

const OpDef kSetLanguage{
    "set language", [](const KD_driver_slots_t& s) { return s.set_lang != nullptr; },
    [](KD_dev_t*, const K_store_t* a) {
      return format("Setting %s language to %s",
                    arg_flag(a, KD_ARG_TXN_LANGUAGE) ? "transaction" : "default",
                    KD_lang_to_string(arg_uint(a, KD_ARG_LANGUAGE)));
    },
    [](KD_dev_t* d, K_store_t* a) -> KD_result_t {
      const KD_lang_t lang = arg_uint(a, KD_ARG_LANGUAGE);
      // A transaction language changes only the current language; without the flag the default
      // changes as well. Both must be stored before the slot is called, because set_lang() is
      // given just the device and no language.
      if (!arg_flag(a, KD_ARG_TXN_LANGUAGE)) KD_dev_set_default_language(d, lang);
      KD_dev_set_current_language(d, lang);
      return d->slots.set_lang(d);
    }};

// Completes by itself when the delay timer fires.
const OpDef kDelay{
    "delay", [](const KD_driver_slots_t&) { return true; },
    [](KD_dev_t*, const K_store_t* a) {
      // The cast matches %llu on platforms where uint64_t is unsigned long.
      return format("Delay for %llu ms",
                    static_cast<unsigned long long>(arg_uint(a, KD_ARG_DELAY_MS)));
    },
    [](KD_dev_t* d, K_store_t* a) -> KD_result_t {
      const uint64_t ms = arg_uint(a, KD_ARG_DELAY_MS);
      // The timer takes a signed value, so larger delays are capped first. Without the cap, 2^63
      // ms would turn negative in the cast.
      K_event_timer_start(d->delay_timer, static_cast<int64_t>(ms > INT64_MAX ? INT64_MAX : ms));
      // Reports only that the timer was started; the operation itself is still running at this
      // point.
      return KD_RESULT_SUCCESS;
    },
    /*self_completing=*/true, /*refusal_without_kv=*/true};

}  // namespace
}  // namespace kd

using kd::Args;

extern "C" {

// Generates the exported call for operations without parameters, so the Args carry nothing but the
// callback and its argument. `dev` is not looked at here but passed on to submit().
#define KD_X_SIMPLE_CALL(fn, def)                                         \
  KD_EXPORT KD_result_t fn(KD_dev_t* dev, KD_op_cb_t cb, void* arg) noexcept { \
    Args a(cb, arg);                                                      \
    return kd::submit(dev, cb, a, def);                                   \
  }
// KD_dev_set_datetime fits this list because the time is read when the operation runs instead of
// being passed in.
KD_X_SIMPLE_CALL(KD_dev_capabilities, kd::kCapabilities)
KD_X_SIMPLE_CALL(KD_dev_needs_reboot, kd::kNeedsReboot)
KD_X_SIMPLE_CALL(KD_dev_info, kd::kInfo)
KD_X_SIMPLE_CALL(KD_dev_condition, kd::kCondition)
KD_X_SIMPLE_CALL(KD_dev_loas, kd::kLoas)
KD_X_SIMPLE_CALL(KD_dev_set_datetime, kd::kSetDatetime)
KD_X_SIMPLE_CALL(KD_dev_get_loadidentifier, kd::kGetLoadid)
KD_X_SIMPLE_CALL(KD_dev_get_credentials, kd::kGetCredentials)
KD_X_SIMPLE_CALL(KD_dev_remove_card, kd::kRemoveCard)
KD_X_SIMPLE_CALL(KD_dev_reset_state, kd::kResetState)
KD_X_SIMPLE_CALL(KD_dev_read_barcode, kd::kReadBarcode)
KD_X_SIMPLE_CALL(KD_dev_cashdrawer_open, kd::kCashdrawerOpen)
KD_X_SIMPLE_CALL(KD_dev_heartbeat, kd::kHeartbeat)
#undef KD_X_SIMPLE_CALL

KD_EXPORT KD_result_t KD_dev_load_e2e_keys(KD_dev_t* dev, const char* package, bool reload,
                                           KD_op_cb_t cb, void* arg) noexcept {
  Args a(cb, arg);
  // `reload` is stored as a flag next to the package; kE2eLoad reads both back for the slot.
  a.str(KD_ARG_KEY_PACKAGE, package).flag(KD_ARG_RELOAD, reload);
  return kd::submit(dev, cb, a, kd::kE2eLoad);
}

KD_EXPORT KD_result_t KD_dev_load_ms_keys(KD_dev_t* dev, const char* pin_key, const char* mac_key,
                                          const char* data_key, KD_op_cb_t cb,
                                          void* arg) noexcept {
  const size_t pin = kd::len_of(pin_key);
  const size_t mac = kd::len_of(mac_key);
  // A key is either left out or exactly 16 characters: lengths 0 and 16 pass, 15 or 32 are
  // refused. The refusal comes only as the return value, as nothing has been submitted and `cb` is
  // not called.
  if ((pin != 0 && pin != 16) || (mac != 0 && mac != 16)) return KD_RESULT_INVALIDUSE;
  Args a(cb, arg);
  a.str(KD_ARG_PIN_KEY, pin_key).str(KD_ARG_MAC_KEY, mac_key).str(KD_ARG_DATA_KEY, data_key);
  return kd::submit(dev, cb, a, kd::kMsKeyLoad);
}

KD_EXPORT KD_result_t KD_dev_macgen(KD_dev_t* dev, const char* key, const char* macdata,
                                    bool enhanced, KD_op_cb_t cb, void* arg) noexcept {
  // Null and empty data are refused alike, since len_of() gives 0 for both. The key is not checked
  // here.
  if (kd::len_of(macdata) == 0) return KD_RESULT_INVALIDUSE;
  Args a(cb, arg);
  a.str(KD_ARG_KEY, key).str(KD_ARG_MAC_DATA, macdata).flag(KD_ARG_ENHANCED, enhanced);
  return kd::submit(dev, cb, a, kd::kMacGenerate);
}

KD_EXPORT KD_result_t KD_dev_macverify(KD_dev_t* dev, const char* key, const char* macdata,
                                       const char* mac, KD_op_cb_t cb, void* arg) noexcept {
  const size_t key_len = kd::len_of(key);
  // The key may be left out or be 16 characters long, but the data and the MAC to compare are both
  // required. For instance, a null key with data and a MAC passes, while an 8-character key does
  // not.
  if ((key_len != 0 && key_len != 16) || kd::len_of(macdata) == 0 || kd::len_of(mac) == 0) {
    return KD_RESULT_INVALIDUSE;
  }
  Args a(cb, arg);
  a.str(KD_ARG_KEY, key).str(KD_ARG_MAC_DATA, macdata).str(KD_ARG_MAC_KEY, mac);
  return kd::submit(dev, cb, a, kd::kMacVerify);
}

KD_EXPORT KD_result_t KD_dev_upload_file(KD_dev_t* dev, const char* host_path,
                                         const char* device_name, KD_op_cb_t cb,
                                         void* arg) noexcept {
  // Only the host path is required. The device name may be null, and its characters are checked
  // later, when the operation runs.
  if (host_path == nullptr) return KD_RESULT_INVALIDUSE;
  Args a(cb, arg);
  a.str(KD_ARG_HOST_PATH, host_path).str(KD_ARG_DEVICE_FILE, device_name);
  return kd::submit(dev, cb, a, kd::kUploadFile);
}

KD_EXPORT KD_result_t KD_dev_upload_file_data(KD_dev_t* dev, const void* data, size_t len,
                                              const char* device_name, KD_op_cb_t cb,
                                              void* arg) noexcept {
  // Null is accepted only with a length of 0, which uploads an empty file.
  if (data == nullptr && len != 0) return KD_RESULT_INVALIDUSE;
  // The operation works on its own copy, so the caller may reuse or free `data` as soon as this
  // call returns.
  K_buf_t* copy = K_buf_create(len);
  if (copy == nullptr) return KD_RESULT_INVALIDUSE;
  // Skipped for an empty upload, where `data` may be null.
  if (len != 0) K_buf_add(copy, data, len);
  Args a(cb, arg);
  // Hands the copy over together with its destroy function, so it must not be freed in this
  // function afterwards, whatever submit() returns.
  a.owned(KD_ARG_DATA, copy, kd::destroy_buf).str(KD_ARG_DEVICE_FILE, device_name);
  return kd::submit(dev, cb, a, kd::kUploadFileData);
}

KD_EXPORT KD_result_t KD_dev_print(KD_dev_t* dev, const void* data, size_t len, KD_op_cb_t cb,
                                   void* arg) noexcept {
  // The same rules as for an upload from memory: null only with length 0, a private copy, and
  // ownership passed to the arguments.
  if (data == nullptr && len != 0) return KD_RESULT_INVALIDUSE;
  K_buf_t* copy = K_buf_create(len);
  if (copy == nullptr) return KD_RESULT_INVALIDUSE;
  if (len != 0) K_buf_add(copy, data, len);
  Args a(cb, arg);
  a.owned(KD_ARG_DATA, copy, kd::destroy_buf);
  return kd::submit(dev, cb, a, kd::kPrint);
}

KD_EXPORT KD_result_t KD_dev_load(KD_dev_t* dev, bool full, KD_op_cb_t cb, void* arg) noexcept {
  Args a(cb, arg);
  // Read back by kLoad, which passes it to the driver's `load` slot unchanged.
  a.flag(KD_ARG_FULL_LOAD, full);
  return kd::submit(dev, cb, a, kd::kLoad);
}

KD_EXPORT KD_result_t KD_dev_set_language(KD_dev_t* dev, KD_lang_t lang, bool transaction,
                                          KD_op_cb_t cb, void* arg) noexcept {
  Args a(cb, arg);
  // `transaction` decides in kSetLanguage whether the default language is left as it is.
  a.uint(KD_ARG_LANGUAGE, lang).flag(KD_ARG_TXN_LANGUAGE, transaction);
  return kd::submit(dev, cb, a, kd::kSetLanguage);
}

KD_EXPORT KD_result_t KD_dev_delay(KD_dev_t* dev, uint64_t ms, KD_op_cb_t cb,
                                   void* arg) noexcept {
  Args a(cb, arg);
  // Stored at full width; the cap to the timer's signed range is applied when the operation runs.
  a.uint(KD_ARG_DELAY_MS, ms);
  return kd::submit(dev, cb, a, kd::kDelay);
}

}  // extern "C"
