/*
 * Turns wire words into numbers and numbers back into words by walking constant tables that end at
 * a row with a NULL name. Text goes in through word() and find_code, values go back through
 * h_parse_code_str, and in both directions the first matching row wins, so row order decides
 * between duplicates. Actions are parsed often and have a hash index on top of their table, built
 * on first use. The typed functions are thin wrappers that choose a table and say what an unknown
 * word or value becomes.
 */
#include "core/vocab.h"

#include <bit>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kbase/status.h"
#include "kdevices/kd_msg.h"

namespace h {

// The walk stops only at the row with a NULL name, so a table without that row would be read past
// its end. An empty name or a NULL table finds nothing.
const h_code_t* find_code(std::string_view name, const h_code_t* table) {
  if (name.empty() || !table) return nullptr;
  for (const h_code_t* row = table; row->name; ++row)
    if (iequals(name, row->name)) return row;
  return nullptr;
}

}  // namespace h

namespace {

// Building a string_view from a NULL pointer is undefined, so NULL becomes an empty view here,
// which find_code then treats as no match.
std::string_view word(const char* text) {
  return text ? std::string_view(text) : std::string_view();
}

// What an action demands of its sender, kept apart from h_action_table because that table carries
// only names and values.
struct ActionInfo {
  h_action_t value;
  h_peer_check_t peer;
  bool credentials;
};

#define H_X_ACTION_INFO(name, w, value, peer, creds) {value, H_PEER_CHECK_##peer, creds},
// Expanded from the same H_ACTION_LIST as the enum and h_action_table, so a new action gets its
// checks in the line that declares it.
constexpr ActionInfo kActionInfo[] = {H_ACTION_LIST(H_X_ACTION_INFO)};
#undef H_X_ACTION_INFO

// Zero and combined bits are turned away before the scan: 0x3 (txnrequest with txnquick) gives
// NULL, so the callers fall back to their defaults for it.
const ActionInfo* action_info(h_action_t action) {
  if (!std::has_single_bit(action)) return nullptr;
  for (const ActionInfo& info : kActionInfo)
    if (info.value == action) return &info;
  return nullptr;
}

#define H_X_ERRCODE_NAME(name, value, w) {w, value},
// Values 0 and 32 are both spelled "FAILURE". Each value finds its own row, but the name finds the
// row of 0, which comes first.
constexpr h_code_t kErrcodes[] = {H_ERRCODE_LIST(H_X_ERRCODE_NAME){nullptr, 0}};
#undef H_X_ERRCODE_NAME

#define H_X_STATUS_NAME(name, value) {#name, value},
// The words are the enum names turned to text, so renaming a status in the list also changes its
// wire name. WORKING has no row.
constexpr h_code_t kStatuses[] = {H_STATUS_LIST(H_X_STATUS_NAME){nullptr, 0}};
#undef H_X_STATUS_NAME

}  // namespace

// A result of 0 can mean a missing name or a row whose value is 0; tables where 0 is a real value
// need find_code instead.
uint64_t h_parse_code(const char* name, const h_code_t* table) {
  const h_code_t* row = h::find_code(word(name), table);
  return row ? row->value : 0;
}

// With several names for one value the earliest row is the one written out.
const char* h_parse_code_str(uint64_t value, const h_code_t* table) {
  if (!table) return nullptr;
  for (const h_code_t* row = table; row->name; ++row)
    if (row->value == value) return row->name;
  return nullptr;
}

uint64_t h_parse_generic_flags(const char* text, const h_code_t* table) {
  uint64_t flags = 0;
  h::for_each_part(word(text), '|', [&](std::string_view part) {
    if (const h_code_t* row = h::find_code(part, table)) flags |= row->value;
    // Returning true for unknown names too keeps the walk going: with the flow flag table,
    // "REVERSED|x|SIGCAPTURED" still gives 0x3.
    return true;
  });
  return flags;
}

// --- actions ---

#define H_X_ACTION_ROW(name, w, value, peer, creds) {w, value},
const h_code_t h_action_table[] = {H_ACTION_LIST(H_X_ACTION_ROW){nullptr, 0}};
#undef H_X_ACTION_ROW

namespace {

// The action table by name folded to lower case, built once: every request looks its action
// up, and the table is long. A name keeps its first row, as the walk of find_code does.
class ActionIndex {
 public:
  // emplace leaves an existing key alone, which is what keeps the first row of a repeated name.
  ActionIndex() {
    for (const h_code_t* row = h_action_table; row->name; ++row)
      by_name_.emplace(folded(row->name), static_cast<h_action_t>(row->value));
  }
  h_action_t find(std::string_view name) const {
    if (name.empty()) return 0;
    // A longer name would overrun the stack buffer below, so it takes the slow walk, which gives
    // the same answer without a length limit.
    if (name.size() > kMaxName) {
      const h_code_t* row = h::find_code(name, h_action_table);
      return row ? static_cast<h_action_t>(row->value) : 0;
    }
    // Folding into a stack buffer and looking up by view avoids building a std::string for each
    // request.
    char buf[kMaxName];
    for (size_t i = 0; i < name.size(); ++i) buf[i] = k::ascii_lower(name[i]);
    auto it = by_name_.find(std::string_view(buf, name.size()));
    return it == by_name_.end() ? 0 : it->second;
  }

 private:
  static constexpr size_t kMaxName = 64;  // room for every action name; longer ones are walked
  static std::string folded(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = k::ascii_lower(c);
    return out;
  }
  // is_transparent here, together with std::equal_to<>, lets find take a string_view. Stored keys
  // and looked-up views are hashed by the same function, so equal text lands in the same bucket.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, h_action_t, Hash, std::equal_to<>> by_name_;
};

}  // namespace

h_action_t h_action_from_str(const char* name) {
  // A local static is built by the first caller while concurrent callers wait; afterwards it is
  // only read, so no lock is needed.
  static const ActionIndex index;
  return index.find(word(name));
}

const char* h_action_to_str(h_action_t action) { return h_parse_code_str(action, h_action_table); }

h_peer_check_t h_action_peer_check(h_action_t action) {
  const ActionInfo* info = action_info(action);
  return info ? info->peer : H_PEER_CHECK_NONE;
}

// A value that is not exactly one known action gives false, so callers must reject unknown actions
// on their own.
bool h_action_needs_credentials(h_action_t action) {
  const ActionInfo* info = action_info(action);
  return info && info->credentials;
}

// --- sub-actions ---

const h_code_t h_tab_action_table[] = {{"open", H_TAB_OPEN},     {"update", H_TAB_UPDATE},
                                       {"close", H_TAB_CLOSE},   {"force_close", H_TAB_FORCE_CLOSE},
                                       {"void", H_TAB_VOID},     {"list", H_TAB_LIST},
                                       {"totals", H_TAB_TOTALS}, {nullptr, 0}};

h_tab_action_t h_tab_action_from_str(const char* name) {
  return static_cast<h_tab_action_t>(h_parse_code(name, h_tab_action_table));
}
const char* h_tab_action_to_str(h_tab_action_t action) {
  return h_parse_code_str(action, h_tab_action_table);
}

const h_code_t h_stored_action_table[] = {
    {"update", H_STORED_UPDATE},     {"send", H_STORED_SEND},
    {"void", H_STORED_VOID},         {"list", H_STORED_LIST},
    {"totals", H_STORED_TOTALS},     {"listresp", H_STORED_LISTRESP},
    {"getresp", H_STORED_GETRESP},   {"delresp", H_STORED_DELRESP},
    {"activity", H_STORED_ACTIVITY}, {nullptr, 0}};

h_stored_action_t h_stored_action_from_str(const char* name) {
  return static_cast<h_stored_action_t>(h_parse_code(name, h_stored_action_table));
}
const char* h_stored_action_to_str(h_stored_action_t action) {
  return h_parse_code_str(action, h_stored_action_table);
}

// "blacklisted" must stay ahead of the other rows holding H_SYSINFO_BANNED, as the first of them
// is the name written for 8.
const h_code_t h_sysinfo_action_table[] = {{"version", H_SYSINFO_VERSION},
                                           {"stats", H_SYSINFO_STATS},
                                           {"access", H_SYSINFO_ACCESS},
                                           {"blacklisted", H_SYSINFO_BANNED},
                                           {"blacklist_history", H_SYSINFO_BANNED},
                                           {"banned", H_SYSINFO_BANNED},
                                           {"banned_history", H_SYSINFO_BANNED_HISTORY},
                                           {"connection_fails", H_SYSINFO_CONNECTION_FAILS},
                                           {"ipclient_history", H_SYSINFO_IPCLIENT_HISTORY},
                                           {nullptr, 0}};

h_sysinfo_action_t h_sysinfo_action_from_str(const char* name) {
  // Tested before the lookup because h_parse_code gives 0 for empty and unknown names alike: ""
  // becomes stats (2), while "foo" stays 0.
  if (word(name).empty()) return H_SYSINFO_STATS;
  return static_cast<h_sysinfo_action_t>(h_parse_code(name, h_sysinfo_action_table));
}
const char* h_sysinfo_action_to_str(h_sysinfo_action_t action) {
  return h_parse_code_str(action, h_sysinfo_action_table);
}

// --- flags ---

const h_code_t h_flag_table[] = {{"deviceonly", H_FLAG_DEVICEONLY},
                                 {"guionly", H_FLAG_GUIONLY},
                                 {"key", H_FLAG_KEY},
                                 {"avs", H_FLAG_AVS},
                                 {"cvv", H_FLAG_CVV},
                                 {"noexpdate", H_FLAG_NOEXPDATE},
                                 {"giftpin", H_FLAG_GIFTPIN},
                                 {"notip", H_FLAG_NOTIP},
                                 {"nocashback", H_FLAG_NOCASHBACK},
                                 {"noconfirm", H_FLAG_NOCONFIRM},
                                 {"nosignature", H_FLAG_NOSIGNATURE},
                                 {"delayresponse", H_FLAG_DELAYRESPONSE},
                                 {"cardmeta", H_FLAG_CARDMETA},
                                 {"nostandin", H_FLAG_NOSTANDIN},
                                 {"persistdevice", H_FLAG_PERSISTDEVICE},
                                 {"externalselect", H_FLAG_EXTERNALSELECT},
                                 {"denylistqueue", H_FLAG_DENYLISTQUEUE},
                                 {nullptr, 0}};

// Takes a single name; a list such as "key|avs" matches no row and gives 0.
h_flag_t h_flag_from_str(const char* name) {
  return static_cast<h_flag_t>(h_parse_code(name, h_flag_table));
}
const char* h_flag_to_str(h_flag_t flag) { return h_parse_code_str(flag, h_flag_table); }

// Three outcomes share the return value: real flags start at 0x4, so 0 is free for an error and 2
// for an empty list. "key | avs" gives 0x10 | 0x20 = 0x30.
h_flag_t h_parse_flags(const char* text, char* errbuf, size_t errlen) {
  k::copy_text("", errbuf, errlen);
  h_flag_t flags = 0;
  bool any = false;
  bool known = h::for_each_part(word(text), '|', [&](std::string_view part) {
    // Blanks around a name are not part of it, as the validator reads the list.
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    // A part of blanks only is empty by now and matches no row, so "key| " is refused, while
    // "key||" passes because for_each_part skips empty parts.
    const h_code_t* row = h::find_code(part, h_flag_table);
    if (!row) {
      k::copy_text("unrecognized flag: " + std::string(part), errbuf, errlen);
      return false;
    }
    flags |= static_cast<h_flag_t>(row->value);
    any = true;
    return true;
  });
  // Flags gathered before the unknown name are dropped, so a list is taken whole or not at all.
  if (!known) return 0;
  return any ? flags : H_FLAGS_NONE;
}

// --- result kinds and progress ---

const char* h_errcode_from_enum(int value) { return h_parse_code_str(uint64_t(value), kErrcodes); }

// Does not use h_parse_code, since its 0 for unknown names would read as FAILURE_INITIAL.
int h_errcode_from_str(const char* name) {
  const h_code_t* row = h::find_code(word(name), kErrcodes);
  return row ? static_cast<int>(row->value) : -1;
}

// A negative value becomes a huge unsigned one, matches no row and reads "WORKING".
const char* h_status_from_enum(int value) {
  const char* name = h_parse_code_str(uint64_t(value), kStatuses);
  return name ? name : "WORKING";
}

// "WORKING" itself is not in the table; it comes out right because the 0 for a missing name equals
// H_STATUS_WORKING.
h_status_t h_status_from_str(const char* name) {
  return static_cast<h_status_t>(h_parse_code(name, kStatuses));
}

// The statuses are not numbered in mask order, so each mask is spelled out: 5 (swipe and tap)
// gives CARD_ST, and 7 gives CARD_IST, whose value is 2.
h_status_t h_status_card_from_interfaces(uint32_t mask) {
  switch (mask) {
    case 1:
      return H_STATUS_CARD_S;
    case 2:
      return H_STATUS_CARD_I;
    case 3:
      return H_STATUS_CARD_IS;
    case 4:
      return H_STATUS_CARD_T;
    case 5:
      return H_STATUS_CARD_ST;
    case 6:
      return H_STATUS_CARD_IT;
    case 7:
      return H_STATUS_CARD_IST;
    default:
      return H_STATUS_CARD;
  }
}

// Statuses 2 to 8 map to messages 134 to 140. The range test and the offset both rest on the
// numbering in H_STATUS_LIST, so renumbering the card prompts breaks them. Plain CARD (1) falls
// below the range.
const char* h_status_card_status_to_str(h_status_t status) {
  // The device library numbers its card prompts in the same order, 132 past ours.
  KD_msg_t msg = status >= H_STATUS_CARD_IST && status <= H_STATUS_CARD_T
                     ? KD_msg_t(status) + 132
                     : KD_msg_t(KD_MSG_STATUS_WORKING);
  return KD_msg_to_string(KD_LANG_EN, msg);
}

// --- card reject reasons, card classes, languages, input kinds, flow flags ---

const h_code_t h_cardreject_reason_table[] = {
    {"BAD_SWIPE", H_CARDREJECT_BAD_SWIPE},
    {"BAD_TAP", H_CARDREJECT_BAD_TAP},
    {"BAD_TAP_2PCARD", H_CARDREJECT_BAD_TAP_2PCARD},
    {"BAD_INSERT", H_CARDREJECT_BAD_INSERT},
    {"CHIP_CARD_SWIPED", H_CARDREJECT_CHIP_CARD_SWIPED},
    {"OVER_TRAN_LIMIT_TAP", H_CARDREJECT_OVER_TRAN_LIMIT_TAP},
    {"RETRY", H_CARDREJECT_RETRY},
    {"UNSUPPORTED_CARD", H_CARDREJECT_UNSUPPORTED_CARD},
    {nullptr, 0}};

const char* h_cardreject_reason_to_str(int reason) {
  return h_parse_code_str(uint64_t(reason), h_cardreject_reason_table);
}
int h_cardreject_reason_from_str(const char* name) {
  return static_cast<int>(h_parse_code(name, h_cardreject_reason_table));
}

namespace {

// In the order the text of a class is chosen: the first set bit wins; 0x8 also reads DEBIT.
constexpr struct {
  // Bits that select the row when a class is written out; may be wider than `value`.
  h_cardclass_t mask;
  const char* name;
  // The single bit returned when the name is parsed, so "DEBIT" gives 0x4 and not 0x8.
  h_cardclass_t value;
} kCardClasses[] = {
    {0x2, "CREDIT", H_CARDCLASS_CREDIT}, {0xC, "DEBIT", H_CARDCLASS_DEBIT},
    {0x10, "EBTFS", H_CARDCLASS_EBTFS},  {0x20, "EBTCB", H_CARDCLASS_EBTCB},
    {0x40, "GIFT", H_CARDCLASS_GIFT},    {0x80, "INTERAC", H_CARDCLASS_INTERAC},
};

}  // namespace

const char* h_cardclass_to_str(h_cardclass_t cardclass) {
  if (cardclass == 0) return "UNKNOWN";
  // Tested before the table so that bit 0x1 overrides named bits: 0x3 gives NULL, not "CREDIT",
  // while 0x6 gives "CREDIT".
  if (cardclass & 0x1) return nullptr;
  for (const auto& c : kCardClasses)
    if (cardclass & c.mask) return c.name;
  return nullptr;
}

h_cardclass_t h_cardclass_from_str(const char* name) {
  for (const auto& c : kCardClasses)
    if (h::iequals(word(name), c.name)) return c.value;
  return 0;
}

namespace {
// Indexed by h_language_t, so the order must follow the enum; the bounds in the two functions
// below are written out and must grow with it.
constexpr const char* kLanguages[] = {"en", "fr", "es", "de", "it"};
}

h_language_t h_language_from_str(const char* code) {
  // Starts at 1 because "en" is also the answer when nothing matches.
  for (int i = 1; i < 5; ++i)
    if (h::iequals(word(code), kLanguages[i])) return static_cast<h_language_t>(i);
  return H_LANGUAGE_EN;
}

const char* h_lang_to_str(int language) {
  return language >= 1 && language <= 4 ? kLanguages[language] : kLanguages[0];
}

const h_code_t h_inputtype_table[] = {
    {"phonenum", H_INPUTTYPE_PHONENUM}, {"invoicenum", H_INPUTTYPE_INVOICENUM},
    {"zip", H_INPUTTYPE_ZIP},           {"tip", H_INPUTTYPE_TIP},
    {"amount", H_INPUTTYPE_AMOUNT},     {"email", H_INPUTTYPE_EMAIL},
    {"list", H_INPUTTYPE_LIST},         {nullptr, 0}};

h_inputtype_t h_inputtype_from_str(const char* name) {
  return static_cast<h_inputtype_t>(h_parse_code(name, h_inputtype_table));
}
const char* h_inputtype_to_str(h_inputtype_t type) {
  return h_parse_code_str(uint64_t(type), h_inputtype_table);
}

const h_code_t h_flowflag_table[] = {
    {"SIGCAPTURED", H_FLOWFLAG_SIGCAPTURED}, {"REVERSED", H_FLOWFLAG_REVERSED}, {nullptr, 0}};

// Names come out in table order, and set bits without a row are left out: 0x3 gives
// "SIGCAPTURED|REVERSED".
std::string h_flowflags_to_str(h_flowflag_t flags) {
  std::string text;
  for (const h_code_t* row = h_flowflag_table; row->name; ++row) {
    if (!(flags & row->value)) continue;
    if (!text.empty()) text += '|';
    text += row->name;
  }
  return text;
}

h_flowflag_t h_flowflags_from_str(const char* text) {
  return static_cast<h_flowflag_t>(h_parse_generic_flags(text, h_flowflag_table));
}
