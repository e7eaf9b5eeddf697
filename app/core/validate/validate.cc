/*
 * Decides whether a request dictionary is well formed for the API it addresses and, if not, writes
 * one message saying why. ac_validate derives the API from the request's action words and hands
 * over to ac_validate_action, which runs that API's constant list of checks in order and stops at
 * the first failure. The order of a list therefore decides which message a client sees. The
 * patterns those checks use are compiled together once, by ac_validate_init or by the first
 * validation, and then shared by all threads without a lock. ac_validate_deinit frees them, so no
 * validation may be running at that time.
 */
#include "core/validate/validate.h"

#include <string.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/validate/validate_patterns.h"
#include "kbase/status.h"

namespace {

using h::Pattern;

// Only kNeed refuses a request merely because the rule's own key is absent. A mandatory key with a
// format therefore takes two rows, a need() and the format check.
enum class Rule : uint8_t {
  kNeed,      // key present (an empty value counts)
  kDevice,    // h_device and h_devicetype come together; h_device matches DEVICE
  kWith,      // when key is present, each of `needs` is too
  kPattern,   // when present, the value matches `pattern`
  kMaxLen,    // when present, at most `len` bytes
  kExactLen,  // when present, exactly `len` bytes
  kWords,     // when present, one of `words` without regard to case
  kFlags,     // when present, every '|'-separated part, blanks trimmed, is a flag name
};

// One row of a schema. Only the fields its rule reads are filled in; the rest keep their defaults.
// The pointers and the span refer to literals and constant arrays, so a row owns nothing and can
// be built at compile time.
struct Check {
  Rule rule = Rule::kNeed;
  const char* key = nullptr;
  Pattern pattern = Pattern::kCount;
  size_t len = 0;
  std::span<const char* const> words;
  // Unused slots stay null, and kWith skips them.
  std::array<const char*, 3> needs{};
};

constexpr Check check(Rule rule, const char* key) {
  Check c;
  c.rule = rule;
  c.key = key;
  return c;
}
constexpr Check need(const char* key) { return check(Rule::kNeed, key); }
// The key is set although the rule looks up both device keys by name: build_patterns quotes it
// when the DEVICE pattern fails to compile.
constexpr Check device() { return check(Rule::kDevice, "h_device"); }
constexpr Check with(const char* key, const char* a, const char* b = nullptr,
                     const char* c = nullptr) {
  Check out = check(Rule::kWith, key);
  out.needs = {a, b, c};
  return out;
}
constexpr Check pat(const char* key, Pattern p) {
  Check c = check(Rule::kPattern, key);
  c.pattern = p;
  return c;
}
constexpr Check max(const char* key, size_t n) {
  Check c = check(Rule::kMaxLen, key);
  c.len = n;
  return c;
}
constexpr Check exact(const char* key, size_t n) {
  Check c = check(Rule::kExactLen, key);
  c.len = n;
  return c;
}
// The row keeps a view of `words`, not a copy, so the array must have static lifetime.
constexpr Check in(const char* key, std::span<const char* const> words) {
  Check c = check(Rule::kWords, key);
  c.words = words;
  return c;
}
constexpr Check flags() { return check(Rule::kFlags, "h_flags"); }

constexpr const char* kBool[] = {"yes", "y", "t", "true", "1", "no", "n", "f", "false", "0"};
// The words of kBool plus "full"; a word added to one list is not picked up by the other.
constexpr const char* kForceLoad[] = {"yes", "y", "t",     "true", "1",   "no",
                                      "n",   "f", "false", "0",    "full"};
constexpr const char* kPcLevel[] = {"0", "1", "2"};
constexpr const char* kLanguage[] = {"en", "fr", "es", "de", "it"};
constexpr const char* kInputType[] = {"PHONENUM", "INVOICENUM", "ZIP", "EMAIL",
                                      "TIP",      "AMOUNT",     "LIST"};
constexpr const char* kBleList[] = {"scan"};

// Concatenates two schemas at compile time, with the rows of `a` first, so that their failures are
// reported before those of `b`. For kTabClose, 13 rows and 3 rows give an array of 16.
template <size_t N, size_t M>
constexpr std::array<Check, N + M> join(const Check (&a)[N], const Check (&b)[M]) {
  std::array<Check, N + M> out{};
  for (size_t i = 0; i < N; ++i) out[i] = a[i];
  for (size_t i = 0; i < M; ++i) out[N + i] = b[i];
  return out;
}

// --- schemas, each in its order of checks ---

constexpr Check kTabAmounts[] = {
    need("ttid"),
    pat("h_up_amount", Pattern::kSIGNED_MONEY),
    pat("amount", Pattern::kMONEY_OPT),
    pat("tax", Pattern::kTAX),
    pat("examount", Pattern::kMONEY),
    pat("cashbackamount", Pattern::kMONEY_OPT),
    pat("surchargeamount", Pattern::kMONEY),
    max("clerkid", 2048),
    max("comments", 2048),
    max("custref", 128),
    max("ordernum", 128),
    pat("ptrannum", Pattern::kPTRANNUM),
    max("stationid", 128),
};
// There is no need() for the device keys, so a close may leave both out; device() only refuses one
// without the other.
constexpr Check kTabCloseExtra[] = {device(), flags(), in("h_language", kLanguage)};
constexpr auto kTabClose = join(kTabAmounts, kTabCloseExtra);

// No row is a need(), so a listing without any filter passes. For account and expdate the length
// is checked before the pattern: a value of 3 bytes gets the length message, and only one of 4
// bytes reaches the pattern.
constexpr Check kTabList[] = {
    pat("amount", Pattern::kMONEY_OPT),
    pat("examount", Pattern::kMONEY),
    pat("tax", Pattern::kTAX),
    in("pclevel", kPcLevel),
    exact("account", 4),
    pat("account", Pattern::kLAST4),
    exact("expdate", 4),
    pat("expdate", Pattern::kEXPDATE),
    max("cardholdername", 128),
    max("ordernum", 128),
    max("custref", 128),
    pat("ptrannum", Pattern::kPTRANNUM),
    max("clerkid", 2048),
    max("stationid", 128),
    max("comments", 2048),
};
constexpr Check kStoredListFirst[] = {pat("timestamp", Pattern::kDIGITS)};
constexpr auto kStoredList = join(kStoredListFirst, kTabList);

// The need() rows stand before device() so that a missing key is reported as "Missing required
// key" and not as one half of an incomplete pair.
constexpr Check kTabOpen[] = {need("h_device"), need("h_devicetype"), device(), flags(),
                              in("h_language", kLanguage)};

constexpr Check kNeedTtid[] = {need("ttid")};

// The same checks as kTabAmounts without h_up_amount, but in another order. With both a bad tax
// and an overlong clerkid, this list reports clerkid while kTabAmounts reports tax.
constexpr Check kStoredUpdate[] = {
    need("ttid"),
    pat("amount", Pattern::kMONEY_OPT),
    pat("cashbackamount", Pattern::kMONEY_OPT),
    max("clerkid", 2048),
    max("comments", 2048),
    max("custref", 128),
    pat("examount", Pattern::kMONEY),
    max("ordernum", 128),
    pat("ptrannum", Pattern::kPTRANNUM),
    max("stationid", 128),
    pat("surchargeamount", Pattern::kMONEY),
    pat("tax", Pattern::kTAX),
};

constexpr Check kDeviceOnly[] = {need("h_device"), need("h_devicetype"), device()};

constexpr Check kDeviceLoad[] = {need("h_device"), need("h_devicetype"), device(),
                                 in("h_forceload", kForceLoad)};

// The device value is not matched against DEVICE here.
constexpr Check kDevicePoleMessage[] = {need("h_id"), need("h_message"),
                                        with("h_message", "h_device", "h_devicetype")};

constexpr Check kDevicePrint[] = {need("h_device"), need("h_devicetype"), need("h_text"), device(),
                                  with("h_text", "h_device", "h_devicetype")};

constexpr Check kDeviceUpload[] = {need("h_device"),
                                   need("h_devicetype"),
                                   need("h_b64data"),
                                   need("h_filename"),
                                   device(),
                                   with("h_b64data", "h_device", "h_devicetype"),
                                   pat("h_b64data", Pattern::kBASE64)};

constexpr Check kBleListChecks[] = {in("h_blelist", kBleList), pat("timeout", Pattern::kDIGITS)};

constexpr Check kRequestConfirm[] = {
    need("h_device"),
    need("h_devicetype"),
    need("h_message"),
    device(),
    with("h_message", "h_device", "h_devicetype"),
    flags(),
    with("h_long_message", "h_message", "h_device", "h_devicetype")};

constexpr Check kRequestInput[] = {
    need("h_device"), need("h_devicetype"),          need("h_inputtype"),
    device(),         in("h_inputtype", kInputType), with("h_message", "h_device", "h_devicetype"),
    flags()};

constexpr Check kRequestSignature[] = {need("h_device"), need("h_devicetype"), device(), flags()};

constexpr Check kNeedId[] = {need("h_id")};

constexpr Check kExternalSelect[] = {need("h_id"), need("h_selection")};

constexpr Check kCardRequest[] = {device()};

// Amount is optional here, but tax, examount and surchargeamount each require it. Each with()
// precedes the pattern of the same key, so a malformed tax without an amount is reported for the
// missing amount first.
constexpr Check kTxnRequest[] = {
    device(),
    in("nsf", kBool),
    pat("laneid", Pattern::kDIGITS),
    max("ordernum", 128),
    flags(),
    in("h_language", kLanguage),
    pat("amount", Pattern::kMONEY_OPT),
    with("tax", "amount"),
    pat("tax", Pattern::kTAX),
    with("examount", "amount"),
    pat("examount", Pattern::kMONEY),
    with("surchargeamount", "amount"),
    pat("surchargeamount", Pattern::kMONEY),
    pat("h_foodamount", Pattern::kFOOD),
    pat("h_tipeligibleamount", Pattern::kMONEY),
};

// Unlike kTxnRequest, this list demands h_id and amount and has no device, flags or language rows,
// so those keys pass unchecked if sent.
constexpr Check kTxnFinish[] = {
    need("h_id"),
    need("amount"),
    in("nsf", kBool),
    pat("laneid", Pattern::kDIGITS),
    max("ordernum", 128),
    pat("amount", Pattern::kMONEY_OPT),
    with("tax", "amount"),
    pat("tax", Pattern::kTAX),
    with("examount", "amount"),
    pat("examount", Pattern::kMONEY),
    with("surchargeamount", "amount"),
    pat("surchargeamount", Pattern::kMONEY),
    pat("h_foodamount", Pattern::kFOOD),
    pat("h_tipeligibleamount", Pattern::kMONEY),
};

constexpr Check kTxnStart[] = {
    need("h_device"),
    need("h_devicetype"),
    need("h_id"),
    device(),
    flags(),
    in("h_language", kLanguage),
    pat("h_foodamount", Pattern::kFOOD),
    pat("h_placeholder_amount", Pattern::kPLACEHOLDER),
};

// Maps an API to its rows. The default is an empty list, which accepts every request, so a new API
// is not checked until it gets a case here. build_patterns also walks this mapping, so a pattern
// is compiled only if an API in h_api_table leads to it.
std::span<const Check> schema(h_api_id_t api) {
  switch (api) {
    case H_API_Tab_Close_v1:
      return kTabClose;
    case H_API_Tab_Force_Close_v1:
    case H_API_Tab_Update_v1:
      return kTabAmounts;
    case H_API_Tab_List_v1:
      return kTabList;
    case H_API_Stored_List_v1:
      return kStoredList;
    case H_API_Tab_Open_v1:
      return kTabOpen;
    case H_API_Tab_Void_v1:
    case H_API_Stored_Void_v1:
      return kNeedTtid;
    case H_API_Stored_Update_v1:
      return kStoredUpdate;
    case H_API_Close_Persistent_Device_Connection_v1:
    case H_API_Device_Condition_v1:
    case H_API_Device_Information_v1:
    case H_API_Device_Reboot_v1:
    case H_API_Open_Cash_Drawer_v1:
    case H_API_Read_a_Barcode_v1:
      return kDeviceOnly;
    case H_API_Device_Load_v1:
      return kDeviceLoad;
    case H_API_Device_Pole_Message_v1:
      return kDevicePoleMessage;
    case H_API_Device_Print_v1:
      return kDevicePrint;
    case H_API_Device_Upload_v1:
      return kDeviceUpload;
    case H_API_BLE_List_v1:
      return kBleListChecks;
    case H_API_Request_Confirm_v1:
      return kRequestConfirm;
    case H_API_Request_Input_v1:
      return kRequestInput;
    case H_API_Request_Signature_v1:
      return kRequestSignature;
    case H_API_Cancel_v1:
    case H_API_Status_v1:
      return kNeedId;
    case H_API_External_Select_v1:
      return kExternalSelect;
    case H_API_Card_Request_v1:
      return kCardRequest;
    case H_API_Transaction_Request_v1:
    case H_API_Transaction_Quick_v1:
      return kTxnRequest;
    case H_API_Transaction_Finish_v1:
      return kTxnFinish;
    case H_API_Transaction_Start_v1:
      return kTxnStart;
    default:
      return {};
  }
}

// --- compiled patterns, built once ---

std::mutex g_patterns_mu;
std::unique_ptr<h::CompiledPatterns> g_patterns_owner;  // guarded by g_patterns_mu
// The published copy of the owner's pointer, which lets patterns() skip the mutex once the set is
// built. It is null before the first successful build and after ac_validate_deinit.
std::atomic<const h::CompiledPatterns*> g_patterns{nullptr};

// Compiles in the order of the API ids and their checks, so a failure names the first API id and
// key that use the pattern.
std::unique_ptr<h::CompiledPatterns> build_patterns(std::string* error) {
  auto set = std::make_unique<h::CompiledPatterns>();
  for (const h_api_t& api : h_api_table()) {
    for (const Check& c : schema(api.id)) {
      // kDevice rows carry no pattern of their own but match against DEVICE, so it has to be
      // picked here or it would never be compiled for them. kCount stands for "no pattern".
      Pattern p = c.rule == Rule::kPattern  ? c.pattern
                  : c.rule == Rule::kDevice ? Pattern::kDEVICE
                                            : Pattern::kCount;
      if (p == Pattern::kCount) continue;
      char reason[256];
      if (!set->compile(p, reason, sizeof reason)) {
        *error =
            std::string("Failed to compile pattern for ('") + api.name + "') key '" + c.key + "'";
        // The partly filled set is freed on return, so callers get either a complete set or none.
        return nullptr;
      }
    }
  }
  return set;
}

// Returns the shared set, building it on first use, or null with *error filled. A failed build
// stores nothing, so the next call tries again. The set stays owned by g_patterns_owner; callers
// must not free it or keep it past ac_validate_deinit.
const h::CompiledPatterns* patterns(std::string* error) {
  if (const h::CompiledPatterns* p = g_patterns.load(std::memory_order_acquire)) return p;
  std::lock_guard<std::mutex> lock(g_patterns_mu);
  // Tested again under the lock, because another thread may have finished the build while this one
  // waited.
  if (!g_patterns_owner) {
    g_patterns_owner = build_patterns(error);
    if (!g_patterns_owner) return nullptr;
    // Stored only after the set is complete. The release pairs with the acquire load above, so a
    // thread that sees the pointer also sees the compiled patterns behind it.
    g_patterns.store(g_patterns_owner.get(), std::memory_order_release);
  }
  return g_patterns_owner.get();
}

// --- running a schema ---

// Values of a request, found without regard to the case of keys, full length (values may hold
// NUL bytes, which no pattern accepts).
class RequestView {
 public:
  // Keeps only the pointer, so the dictionary must outlive the view and the values it returns.
  explicit RequestView(const K_hash_dict_t* d)
      : d_(d), nocase_((K_hash_dict_flags(d) & K_HASH_DICT_NOCASE) != 0) {}

  // An absent key gives nullopt, while a key with an empty value gives an empty view; the presence
  // rules rely on that difference. The view points into the dictionary's own storage.
  std::optional<std::string_view> get(const char* key) const {
    const char* stored = key;
    // A dictionary that already ignores case is asked directly. Any other is walked from end to
    // end on each call to find the stored spelling, which the lookup below then uses.
    if (!nocase_) {
      // A later spelling of the same key wins, as in a request dictionary.
      stored = nullptr;
      size_t pos = 0;
      const char* k = nullptr;
      const char* v = nullptr;
      while (K_hash_dict_next(d_, &pos, &k, &v))
        if (h::iequals(k, key)) stored = k;
      if (!stored) return std::nullopt;
    }
    size_t len = 0;
    const char* value = K_hash_dict_get_len(d_, stored, strlen(stored), &len);
    if (!value) return std::nullopt;
    return std::string_view(value, len);
  }

 private:
  const K_hash_dict_t* d_;
  bool nocase_;
};

std::string quoted(const char* key) { return std::string("'") + key + "'"; }

// The missing key comes first: must_come_with("amount", "tax") gives "'amount' must be specified
// with 'tax'".
std::string must_come_with(const char* needed, const char* present) {
  return quoted(needed) + " must be specified with " + quoted(present);
}

// Quotes the key and the pattern's own reason but never the value, so account or amount data does
// not end up in the message.
std::string pattern_failure(const char* key, Pattern p) {
  return quoted(key) + " validation failure: " + h::pattern_info(p).reason;
}

// The value is compared as it stands, without trimming, so "YES" matches "yes" but " yes" does
// not.
bool in_words(std::string_view value, std::span<const char* const> words) {
  for (const char* w : words)
    if (h::iequals(value, w)) return true;
  return false;
}

// Strips spaces and tabs only. For " a b\t" the first kept index is 1 and the last is 3, which
// gives the 3 bytes "a b"; a text of blanks alone gives an empty view.
std::string_view trim_blanks(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// Runs one check; false with the refusal in *msg. `cap` bounds how much of a client value a
// message quotes: the buffer cannot show more.
bool run_check(const Check& c, const RequestView& req, const h::CompiledPatterns& pats, size_t cap,
               std::string* msg) {
  switch (c.rule) {
    case Rule::kNeed:
      // Tests presence, not content, so an empty value passes; a later pattern row has to judge
      // it.
      if (req.get(c.key)) return true;
      *msg = "Missing required key: " + quoted(c.key);
      return false;

    case Rule::kDevice: {
      std::optional<std::string_view> dev = req.get("h_device");
      bool has_type = req.get("h_devicetype").has_value();
      // Four cases: both keys absent passes, either one alone is refused, and with both present
      // the device value must match DEVICE. The value of h_devicetype is not examined here.
      if (dev) {
        if (!has_type) {
          *msg = must_come_with("h_devicetype", "h_device");
          return false;
        }
        if (!pats.match(Pattern::kDEVICE, *dev)) {
          *msg = pattern_failure("h_device", Pattern::kDEVICE);
          return false;
        }
      } else if (has_type) {
        *msg = must_come_with("h_device", "h_devicetype");
        return false;
      }
      return true;
    }

    case Rule::kWith:
      // Without the triggering key the rule has nothing to demand.
      if (!req.get(c.key)) return true;
      for (const char* needed : c.needs) {
        if (needed && !req.get(needed)) {
          *msg = must_come_with(needed, c.key);
          return false;
        }
      }
      return true;

    case Rule::kPattern: {
      std::optional<std::string_view> v = req.get(c.key);
      if (!v || pats.match(c.pattern, *v)) return true;
      *msg = pattern_failure(c.key, c.pattern);
      return false;
    }

    case Rule::kMaxLen: {
      std::optional<std::string_view> v = req.get(c.key);
      // The limit is inclusive and counts bytes, not characters: an ordernum of 128 bytes passes
      // and one of 129 fails, and a UTF-8 letter may use up several.
      if (!v || v->size() <= c.len) return true;
      *msg = "Length error " + quoted(c.key) + " maximum length " + std::to_string(c.len);
      return false;
    }

    case Rule::kExactLen: {
      std::optional<std::string_view> v = req.get(c.key);
      if (!v || v->size() == c.len) return true;
      // The message tells the client which way the length is off: for an account with length 4, 3
      // bytes report the minimum and 5 bytes the maximum.
      if (v->size() < c.len)
        *msg = "Length error: " + quoted(c.key) + " minimum length " + std::to_string(c.len);
      else
        *msg = "Length error " + quoted(c.key) + " maximum length " + std::to_string(c.len);
      return false;
    }

    case Rule::kWords: {
      std::optional<std::string_view> v = req.get(c.key);
      if (!v || in_words(*v, c.words)) return true;
      *msg = quoted(c.key) + " has invalid value: '" + std::string(v->substr(0, cap)) + "'";
      return false;
    }

    case Rule::kFlags: {
      std::optional<std::string_view> v = req.get(c.key);
      if (!v) return true;
      // The parts are judged one at a time, so " A | B " looks up "A" and then "B". The message
      // names the part that was refused, not the whole value.
      return h::for_each_part(*v, '|', [&](std::string_view part) {
        std::string_view name = trim_blanks(part);
        if (h::find_code(name, h_flag_table)) return true;
        *msg = quoted(c.key) + " has invalid value: '" + std::string(name.substr(0, cap)) + "'";
        return false;
      });
    }
  }
  return true;
}

// Returns 1 when each row passes, or 0 with the message of the first that fails. The patterns are
// fetched before any row is looked at, so a failed compile refuses requests even for an API whose
// list uses no pattern.
int run_schema(h_api_id_t api, const K_hash_dict_t* request, char* errbuf, size_t errlen) {
  std::string msg;
  const h::CompiledPatterns* pats = patterns(&msg);
  if (!pats) return k::copy_text(msg, errbuf, errlen), 0;
  RequestView req(request);
  for (const Check& c : schema(api)) {
    // errlen doubles as the cap on quoted client text, so a huge value is not copied into the
    // message in full.
    if (!run_check(c, req, *pats, errlen, &msg)) return k::copy_text(msg, errbuf, errlen), 0;
  }
  return 1;
}

}  // namespace

// Builds the patterns ahead of the first request, so that a compile failure shows at start-up.
// Validation also works without this call, since patterns() builds on demand. Returns 1 on
// success, or 0 with the reason in errbuf.
int ac_validate_init(char* errbuf, size_t errlen) {
  k::copy_text("", errbuf, errlen);
  try {
    std::string error;
    if (patterns(&error)) return 1;
    k::copy_text(error, errbuf, errlen);
  } catch (const std::bad_alloc&) {
    k::copy_text("out of memory", errbuf, errlen);
  }
  return 0;
}

void ac_validate_deinit() {
  std::lock_guard<std::mutex> lock(g_patterns_mu);
  // The published pointer is cleared before the set is freed, so that later callers take the mutex
  // and build a new set. A pointer that patterns() handed out earlier is not protected by this,
  // which is why running validations must have ended.
  g_patterns.store(nullptr, std::memory_order_release);
  g_patterns_owner.reset();
}

// Checks a request against an API the caller already knows. A null request is refused, and an
// allocation failure becomes a refusal with a message instead of an exception reaching the caller.
int ac_validate_action(h_api_id_t api, const K_hash_dict_t* request, char* errbuf, size_t errlen) {
  k::copy_text("", errbuf, errlen);
  if (!request) return k::copy_text("Invalid use", errbuf, errlen), 0;
  try {
    return run_schema(api, request, errbuf, errlen);
  } catch (const std::bad_alloc&) {
    k::copy_text("out of memory", errbuf, errlen);
    return 0;
  }
}

// Finds the API from the request itself. A result of 1 does not prove that the request names a
// known action: without an action word or a matching API there is no schema to apply, and the
// request passes unchecked.
int ac_validate(const K_hash_dict_t* request, char* errbuf, size_t errlen) {
  k::copy_text("", errbuf, errlen);
  if (!request) return k::copy_text("Invalid use", errbuf, errlen), 0;
  // The words are read up to a NUL byte, as the dispatcher reads them, so that both agree on the
  // action of a request.
  RequestView req(request);
  std::optional<std::string_view> action_word = req.get(h::key::kAction);
  if (!action_word) return 1;
  h_action_t action = h_action_from_str(action_word->data());
  const char* sub_key = h_action_sub_key(action);
  std::optional<std::string_view> sub_word;
  // Not every action has a sub key. If there is none, or the request lacks it, h_api_match gets
  // null for the sub word.
  if (sub_key) sub_word = req.get(sub_key);
  const h_api_t* api = h_api_match(action, sub_word ? sub_word->data() : nullptr);
  if (!api) return 1;
  return ac_validate_action(api->id, request, errbuf, errlen);
}
