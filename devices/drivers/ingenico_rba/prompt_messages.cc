// Requests and replies of the prompts, the keyed entry and the signature reads.

#include "drivers/ingenico_rba/prompt_messages.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "drivers/ingenico_rba/messages.h"
#include "kdevices/kd_enums.h"

namespace kd::rba {
namespace {

// Caps the preset amounts. select_amount_request applies it while the amount is still unsigned, so
// a huge uint64_t can't turn negative in the cast and hide its button.
constexpr uint64_t kMaxChoice = 999;
// With the cap above, the longest positive label is four characters ("$999" or "999%"), so this
// cut only shortens long negative values, whose button is hidden.
constexpr size_t kLabelChars = 7;
constexpr size_t kMaxItemDigits = 31;
constexpr size_t kMaxZip = 15;

// Always returns false, so a reader can fill the failure and leave in one return statement. `f` is
// written without a null check.
bool fail_with(Failure* f, KD_result_t code, std::string text) {
  f->code = code;
  f->text = std::move(text);
  return false;
}

bool canceled(Failure* f) { return fail_with(f, KD_RESULT_CANCEL, "Canceled"); }

// Text beyond 95 characters is cut by snprintf, never written past the buffer.
std::string formatted(const char* format, long long v) {
  char buf[96];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

bool unsupported_selection(char selection, Failure* f) {
  return fail_with(f, KD_RESULT_DEVICE_ERROR,
                   formatted("Unsupported selection (0x%x)",
                             static_cast<unsigned char>(selection)));
}

bool bad_response(char c, Failure* f) {
  return fail_with(f, KD_RESULT_DEVICE_ERROR, std::string("Bad response (") + c + ")");
}

// A decimal number of the whole text; false for no digits, another character or overflow.
bool whole_number(std::string_view text, uint64_t* out) {
  // Nineteen digits is the longest length at which every number fits: nineteen nines stay below
  // the uint64_t maximum of about 1.8e19, while twenty digits may not. Leading zeros count towards
  // the limit too.
  if (text.empty() || text.size() > 19) return false;
  return read_digits(text, text.size(), out);
}

// Writes name, comma, value and an ending FS, so a message built from fields ends in FS unless the
// caller removes it. The value goes in as it is: an FS inside it would read as the end of the
// field.
void field(std::string* msg, const char* name, std::string_view value) {
  msg->append(name).push_back(',');
  msg->append(value);
  msg->push_back(kFs);
}

// A button written twice: shown or hidden, then its label.
void button(std::string* msg, const char* name, bool shown, std::string_view label) {
  // With "Bbtna", true and "Debit" this appends "Bbtna,S" FS "Bbtna,Debit" FS. A hidden button
  // still gets its label.
  field(msg, name, shown ? "S" : "H");
  field(msg, name, label);
}

// The input table: minimum, maximum, prompt number and mask of types 1 to 6.
struct InputRow {
  unsigned min, max, prompt;
  const char* mask;
};
constexpr const char* kAmountMask = "%m0%M8%o %h,%o  %s$%o0%f.%o00";
// Indexed by the input type minus one, so the order of the rows matters. input_request guards the
// range 1 to 6 and must change together with the number of rows.
constexpr InputRow kInputs[] = {
    {1, 10, 202, "%m10%M10%dl%f(%o   %f) %o   %f-%o    "},
    {1, 20, 235, "%m1%M20"},
    {5, 9, 251, "%z%m5%M9"},
    {1, 20, 19, kAmountMask},
    {1, 20, 19, kAmountMask},
    {1, 20, 19, kAmountMask},
};

// Minimum and maximum take two digits each, the prompt number has no padding: the first row {1,
// 10, 202} gives "21.00110202", then FS and the mask.
std::string entry_request(const InputRow& r) {
  char head[32];
  std::snprintf(head, sizeof head, "21.0%02u%02u%u", r.min, r.max, r.prompt);
  return std::string(head) + kFs + r.mask;
}

// "YYMM" as "MMYY"; empty for "0000" (no expiry).
std::string mmyy(std::string_view yymm) {
  // Needs at least four characters, which the callers ensure with take(4); substr would throw on a
  // text shorter than two. "2712" becomes "1227".
  if (yymm == "0000") return {};
  return std::string(yymm.substr(2, 2)).append(yymm.substr(0, 2));
}

// A card without an expiry leaves the key out instead of storing an empty text.
void set_expdate(ResultKeys* keys, std::string_view yymm) {
  std::string e = mmyy(yymm);
  if (!e.empty()) (*keys)["expdate"] = std::move(e);
}

// A cursor over keyed data; failing reads consume nothing.
class Reader {
 public:
  // Holds only a view: the keyed data must outlive the reader and each piece read from it, as the
  // pieces point into the same text.
  explicit Reader(std::string_view s) : s_(s) {}
  std::string_view rest() const { return s_; }
  // Clamped to what is left, because remove_prefix past the end is undefined.
  void skip(size_t n) { s_.remove_prefix(std::min(n, s_.size())); }
  // The delimiter is consumed but not part of `out`. When it is not found, neither `out` nor the
  // cursor changes; keyed_dukpt relies on that for its first section.
  bool until(char c, std::string_view* out) {
    const size_t at = s_.find(c);
    if (at == std::string_view::npos) return false;
    *out = s_.substr(0, at);
    s_.remove_prefix(at + 1);
    return true;
  }
  // Moves past the given number of delimiters, or not at all: if one is lacking, the saved
  // position comes back. through(':', 2) on "a:b:c" leaves "c".
  bool through(char c, int times = 1) {
    std::string_view skipped;
    const std::string_view saved = s_;
    for (int i = 0; i < times; ++i) {
      if (!until(c, &skipped)) {
        s_ = saved;
        return false;
      }
    }
    return true;
  }
  bool take(size_t n, std::string_view* out) {
    if (s_.size() < n) return false;
    *out = s_.substr(0, n);
    s_.remove_prefix(n);
    return true;
  }

 private:
  std::string_view s_;
};

// Reads the account up to the first '^' and, when asked for, the four expiry digits after the next
// '='. "4111^X=2712" gives account "4111" and expdate "1227". A failed expiry leaves the account
// already stored in `keys`, so callers must go by the return value.
bool keyed_clear(std::string_view data, uint32_t verify, ResultKeys* keys, Failure* f) {
  Reader r(data);
  std::string_view account, yymm;
  if (!r.until('^', &account)) {
    return fail_with(f, KD_RESULT_DEVICE_ERROR, "Failed to parse account");
  }
  (*keys)["account"] = std::string(account);
  // When the expiry was not requested, the rest of the data is not looked at, so its absence is no
  // error.
  if ((verify & KD_KEYEDVERIFY_EXP) == 0) return true;
  if (!r.through('=') || !r.take(4, &yymm)) {
    return fail_with(f, KD_RESULT_DEVICE_ERROR, "Failed to parse expdate");
  }
  set_expdate(keys, yymm);
  return true;
}

// The layout read is two skipped characters, the masked account up to '^', anything through the
// second FS after it, the block up to ':', and the id as the whole remainder. No "expdate" key is
// set here; the format text only says that the block holds one.
bool keyed_veilstrand(std::string_view data, uint32_t verify, ResultKeys* keys, Failure* f) {
  Reader r(data);
  // read_keyed_account passes only data that starts with '%' to this parser, so this drops the '%'
  // and the character after it.
  r.skip(2);
  std::string_view masked, block;
  if (!r.until('^', &masked) || !r.through(kFs, 2) || !r.until(':', &block)) {
    return fail_with(f, KD_RESULT_DEVICE_ERROR, "Failed to parse encrypted data");
  }
  if (r.rest().empty()) {
    return fail_with(f, KD_RESULT_DEVICE_ERROR, "Failed to parse encrypted data id");
  }
  (*keys)["e_datafieldmasked"] = std::string(masked);
  (*keys)["e_datafield"] = std::string(block);
  (*keys)["e_id"] = std::string("Veilstrand|").append(r.rest());
  // Names the parts of the block in order. Expiry and code give "account|expdate|cv", the code
  // alone "account|cv"; without the code the text keeps its trailing bar.
  std::string fmt = "account|";
  if (verify & KD_KEYEDVERIFY_EXP) fmt += "expdate|";
  if (verify & KD_KEYEDVERIFY_CVV) fmt += "cv";
  (*keys)["e_datafieldfmt"] = fmt;
  return true;
}

// The expiry is required here whatever the verify flags say, which is why they are not passed in.
// After the next FS come the block, two parts that are skipped, and the id, divided by ':'.
// Nothing is stored until all of it has parsed.
bool keyed_transarmor(std::string_view data, ResultKeys* keys, Failure* f) {
  Reader r(data);
  r.skip(2);
  std::string_view masked, yymm, block;
  if (!r.until('^', &masked)) {
    return fail_with(f, KD_RESULT_DEVICE_ERROR, "Failed to parse masked account");
  }
  if (!r.through('=') || !r.take(4, &yymm)) {
    return fail_with(f, KD_RESULT_DEVICE_ERROR, "Failed to parse expdate");
  }
  if (!r.through(kFs) || !r.until(':', &block) || !r.through(':', 2) || r.rest().empty()) {
    return fail_with(f, KD_RESULT_DEVICE_ERROR, "Failed to parse encrypted data");
  }
  set_expdate(keys, yymm);
  (*keys)["e_account"] = std::string(masked).append("|").append(block);
  (*keys)["e_id"] = std::string("TransArmor|").append(r.rest());
  return true;
}

// TDES DUKPT, and On-Guard SDE (`sde`), whose expiry comes as MMYY and whose block holds the
// account, the expiry and the security code.
bool keyed_dukpt(std::string_view data, bool sde, ResultKeys* keys, Failure* f) {
  // The first section, up to FS, holds the masked account and the expiry. The key id and the
  // encrypted block follow in a later section, with the id before the block, the reverse of
  // keyed_veilstrand.
  Reader r(data);
  std::string_view first = r.rest();
  // Without any FS, `first` keeps the whole text and the cursor moves to the end, so the masked
  // data can still be checked before the search for the encrypted part fails.
  if (!r.until(kFs, &first)) r.skip(first.size());
  // A second cursor limited to the first section, so a '^' in the encrypted part can't be taken
  // for a missing one here.
  Reader head(first);
  head.skip(2);
  std::string_view masked, expiry;
  if (!head.until('^', &masked) || masked.empty()) {
    return fail_with(f, KD_RESULT_DEVICE_ERROR, "Masked data missing");
  }
  // The expiry is the four characters right after the second '^'; here no '=' is looked for.
  if (!head.through('^') || !head.take(4, &expiry)) {
    return fail_with(f, KD_RESULT_DEVICE_ERROR, "expdate missing");
  }
  std::string_view id;
  // Drops one character unseen, so an FS directly after the first section doesn't count as the one
  // searched for next.
  r.skip(1);
  if (!r.through(kFs) || !r.until(':', &id) || !r.through(':', 2)) {
    return fail_with(f, KD_RESULT_DEVICE_ERROR, "Failed to parse encrypted data");
  }
  (*keys)["e_datafieldmasked"] = std::string(masked);
  // The DUKPT expiry is YYMM and gets swapped, the SDE one is MMYY already and is stored
  // unchanged. "0000" means no expiry in both.
  if (!sde) {
    set_expdate(keys, expiry);
  } else if (expiry != "0000") {
    (*keys)["expdate"] = std::string(expiry);
  }
  (*keys)["e_id"] = std::string("Veilstrand|").append(id);
  (*keys)["e_datafield"] = std::string(r.rest());
  (*keys)["e_datafieldfmt"] = sde ? "account|expdate|cvv2" : "ingenico_track";
  return true;
}

}  // namespace

// The fields are the prompt text, the form, a fixed "1" and the modes, as in "23.Swipe" FS
// "HVCCOD.K3Z" FS "1" FS "MC". `modes` is in the form that card_modes builds.
std::string card_request(bool onguard, std::string_view text, std::string_view modes) {
  std::string msg = onguard ? "87." : "23.";
  msg += text;
  msg += kFs;
  msg += "HVCCOD.K3Z";
  msg += kFs;
  msg += '1';
  msg += kFs;
  msg += modes;
  return msg;
}

// The letters come in the fixed order M, C, S; with none of the three bits set the text is empty.
std::string card_modes(uint64_t interfaces) {
  std::string modes;
  if (interfaces & KD_INTERFACE_MSR) modes += 'M';
  if (interfaces & KD_INTERFACE_CONTACTLESS) modes += 'C';
  if (interfaces & KD_INTERFACE_CONTACT) modes += 'S';
  return modes;
}

namespace {

// An entry prompt: its head ("21." with the prompt's ids) FS and its mask.
std::string entry_request(std::string_view head, std::string_view mask) {
  std::string msg(head);
  msg += kFs;
  msg += mask;
  return msg;
}

}  // namespace

// Both forms write to the same variable. With no lines at all, the line-by-line form returns no
// write, while the joined form still returns one with an empty text.
std::vector<std::string> long_message_writes(std::string_view text, bool line_per_write) {
  constexpr uint32_t kLongMessageVariable = 104;
  const std::vector<std::string> lines = client_lines(text);
  std::vector<std::string> writes;
  if (line_per_write) {
    for (const std::string& line : lines) {
      writes.push_back(write_variable(kLongMessageVariable, line));
    }
    return writes;
  }
  std::string whole;
  for (size_t i = 0; i < lines.size(); ++i) whole.append(i == 0 ? "" : "\n").append(lines[i]);
  writes.push_back(write_variable(kLongMessageVariable, whole));
  return writes;
}

// These three heads spell out what InputRow holds in numbers: "21.00509249" is minimum 5, maximum
// 9 and prompt 249.
std::string cvv_entry_request() { return entry_request("21.00304155", "%z%m3%M4"); }
std::string zip_entry_request() { return entry_request("21.00509249", "%z%m5%M9"); }
std::string pin_entry_request() { return entry_request("21.00120233", "%z%m1%M20"); }

std::string pin_request(bool dukpt, std::string_view account) {
  std::string msg = "31.";
  msg += dukpt ? 'D' : 'M';
  msg += "*14";
  msg += kFs;
  msg += account;
  msg += kFs;
  msg += "PIN.K3Z";
  return msg;
}

std::string keyed_prompt_config_request(uint32_t value) {
  return variable_write({"0007", "0029"}, std::to_string(value));
}

std::string signature_request(std::string_view prompt) { return "20." + std::string(prompt); }

std::string signature_count_request() { return "29.10000712"; }

// `n` is appended without padding: block 3 is "29.10000703". read_block builds the head it expects
// in the same way, so the two must change together.
std::string signature_block_request(uint64_t n) { return "29.1000070" + std::to_string(n); }

// ---- Card class ----

uint32_t offered_card_classes(uint32_t classes, bool has_pin, uint32_t buttons,
                              bool credit_only) {
  // This must come before the next test, which looks at what is left. Debit and gift without a PIN
  // leave gift alone, and on two buttons that then becomes credit.
  if (!has_pin) classes &= ~(KD_CARDCLASS_DEBIT | KD_CARDCLASS_EBTCB | KD_CARDCLASS_EBTFS);
  if ((classes & (KD_CARDCLASS_CREDIT | KD_CARDCLASS_DEBIT)) == 0 && buttons == 2) {
    classes = KD_CARDCLASS_CREDIT;
  }
  // Comes last because it overrides all the rest: a model with fewer than two buttons, or one
  // limited to credit, gets credit even when it was not among the classes asked for.
  if (buttons < 2 || credit_only) classes = KD_CARDCLASS_CREDIT;
  return classes;
}

// The last letter of each button name is the selection that cardclass_of decodes, so the slots
// here and its cases must stay in step. Buttons beyond the model's count are left out entirely,
// not written as hidden.
std::string cardclass_request(uint32_t classes, uint32_t buttons, const CardClassLabels& l) {
  std::string msg = "24.HVCSEL.K3Z";
  msg += kFs;
  button(&msg, "Bbtna", classes & KD_CARDCLASS_DEBIT, l.debit);
  if (classes & KD_CARDCLASS_CREDIT) {
    button(&msg, "Bbtnb", true, l.credit);
  } else {
    // Gift has its own slot only on five buttons. With fewer it borrows the second one if credit
    // is not offered; when credit is offered too, gift is not shown.
    button(&msg, "Bbtnb", (classes & KD_CARDCLASS_GIFT) && buttons < 5, l.gift);
  }
  if (buttons >= 3) button(&msg, "Bbtnc", classes & KD_CARDCLASS_EBTCB, l.ebtcb);
  if (buttons >= 4) button(&msg, "Bbtnd", classes & KD_CARDCLASS_EBTFS, l.ebtfs);
  if (buttons >= 5) button(&msg, "Bbtne", classes & KD_CARDCLASS_GIFT, l.gift);
  msg.pop_back();  // the fields are separated, not ended, by FS
  return msg;
}

// ---- Confirm ----

std::string confirm_request(std::string_view text, bool buttons) {
  std::string msg = "24.HVAMTV.K3Z";
  msg += kFs;
  msg += "TPROMPTLINE1,";
  // An empty text is sent as one blank, so the prompt line always has a value.
  msg += text.empty() ? std::string_view(" ") : text;
  // Only the shown flag is written, without labels. In this case the message ends in FS; without
  // buttons it ends in the prompt text.
  if (buttons) {
    msg += kFs;
    field(&msg, "Bbtny", "S");
    field(&msg, "Bbtnn", "S");
  }
  return msg;
}

// ---- Input ----

std::string input_request(uint32_t type) {
  // E-mail has a request and form of its own and is tested first; the two FS in a row leave the
  // field between them empty.
  if (type == KD_INPUTTYPE_EMAIL) return std::string("27.00540212") + kFs + kFs + "ALPHA.K3Z";
  if (type >= 1 && type <= 6) return entry_request(kInputs[type - 1]);
  // A type outside the table gives the bare head, with neither prompt nor mask.
  return "21.0";
}

// ---- Select amount ----

void format_button(std::string* buf, uint32_t amount_type, const char* name, int64_t value) {
  // A negative value hides the button. 1500 shows as "$999", a tip of 25 as "25%", and -1 is
  // written hidden with the label "$-1".
  const int64_t v = value >= static_cast<int64_t>(kMaxChoice) ? kMaxChoice : value;
  std::string label =
      formatted(amount_type == KD_AMOUNT_TYPE_TIP ? "%lld%%" : "$%lld", static_cast<long long>(v));
  button(buf, name, v >= 0, label.substr(0, kLabelChars));
}

std::string select_amount_request(const AmountPrompt& p, const AmountLabels& l) {
  std::string msg = "24.HVASEL.K3Z";
  msg += kFs;
  if (p.type_amount_line) field(&msg, "TPROMPTLINE0", p.type_amount);
  // The question mark is added here, so the label should come without one.
  field(&msg, "TPROMPTLINE1", l.question + "?");
  // The no button is left out of the message when it isn't wanted, whereas the "other" button is
  // always written, shown or hidden.
  if (p.no_button) button(&msg, "Bbtnn", true, l.no);
  button(&msg, "Bbtno", p.allow_other, l.other);
  const char* const names[] = {"Bbtna", "Bbtnb", "Bbtnc"};
  // All three slots are always written. With amounts {5, 10}, the third gets -1 and is hidden;
  // amounts after the third are ignored.
  for (size_t i = 0; i < 3; ++i) {
    const int64_t v = i < p.amounts.size()
                          ? static_cast<int64_t>(std::min<uint64_t>(p.amounts[i], kMaxChoice))
                          : -1;
    format_button(&msg, p.amount_type, names[i], v);
  }
  return msg;
}

std::string other_amount_request(uint32_t amount_type) {
  const bool tip = amount_type == KD_AMOUNT_TYPE_TIP;
  return std::string(tip ? "21.0012019" : "21.0012016") + kFs +
         (tip ? "%m0%M5%o %h,%o  %s$%o0%f.%o00" : "%m0%M3%o %h,%o  %s$%o0%f");
}

// ---- Select list ----

std::string select_list_request(std::string_view title, const std::vector<std::string>& items) {
  // The field after "35." is left empty. Each item ends in FS, the last one included, and its
  // place in the list, counted from 1, is the number that read_list_choice reads back.
  std::string msg = "35.";
  msg += kFs;
  msg += title;
  msg += kFs;
  msg += '1';
  msg += kFs;
  for (const std::string& item : items) msg.append(item).push_back(kFs);
  return msg;
}

// ---- Replies ----

bool read_selection(std::string_view body, const char* status_text, char* selection,
                    Failure* fail) {
  // The first character is the status digit and the second the selection, so "0A" gives 'A'.
  // `status_text` serves as the printf format for a nonzero status.
  if (body.empty() || !std::isdigit(static_cast<unsigned char>(body[0]))) {
    return fail_with(fail, KD_RESULT_DEVICE_ERROR, "Could not parse response");
  }
  if (body[0] != '0') return fail_with(fail, KD_RESULT_DEVICE_ERROR, formatted(status_text, body[0] - '0'));
  if (body.size() < 2) return fail_with(fail, KD_RESULT_DEVICE_ERROR, "Could not determine selection");
  *selection = body[1];
  return true;
}

// `offered` must be the classes given to cardclass_request: 'B' means credit if that was offered
// and otherwise gift, since both share the second button. On failure `value` stays untouched.
bool cardclass_of(char selection, uint32_t offered, uint32_t* value, Failure* fail) {
  switch (std::toupper(static_cast<unsigned char>(selection))) {
    case 'A':
      *value = KD_CARDCLASS_DEBIT;
      return true;
    case 'B':
      *value = (offered & KD_CARDCLASS_CREDIT) ? KD_CARDCLASS_CREDIT : KD_CARDCLASS_GIFT;
      return true;
    case 'C':
      *value = KD_CARDCLASS_EBTCB;
      return true;
    case 'D':
      *value = KD_CARDCLASS_EBTFS;
      return true;
    case 'E':
      *value = KD_CARDCLASS_GIFT;
      return true;
    case kEsc:
      return canceled(fail);
    default:
      return unsupported_selection(selection, fail);
  }
}

// Both answers count as success and differ only in `yes`; the escape key alone cancels. In
// amount_choice_of, by contrast, 'N' cancels as well.
bool confirmed_of(char selection, bool* yes, Failure* fail) {
  switch (selection) {
    case '\r':
    case 'Y':
    case 'y':
      *yes = true;
      return true;
    case 'N':
    case 'n':
      *yes = false;
      return true;
    case kEsc:
      return canceled(fail);
    default:
      return unsupported_selection(selection, fail);
  }
}

// 'A' to 'C' give 0 to 2, the position in the amounts that select_amount_request was given. -1
// means that another amount is to be keyed in.
bool amount_choice_of(char selection, int* index, Failure* fail) {
  switch (std::toupper(static_cast<unsigned char>(selection))) {
    case 'A':
    case 'B':
    case 'C':
      *index = std::toupper(static_cast<unsigned char>(selection)) - 'A';
      return true;
    case 'O':
      *index = -1;
      return true;
    case 'N':
    case kEsc:
      return canceled(fail);
    default:
      return unsupported_selection(selection, fail);
  }
}

// Status '0' is followed by the text, which may be empty; the caller decides whether that will do.
// '1' is a cancel.
bool read_entry(std::string_view body, std::string* text, Failure* fail) {
  if (body.empty()) return fail_with(fail, KD_RESULT_DEVICE_ERROR, "Could not parse response");
  if (body[0] == '1') return canceled(fail);
  if (body[0] != '0') return bad_response(body[0], fail);
  *text = std::string(body.substr(1));
  return true;
}

// An empty entry counts as the amount 0, not as an error.
bool read_amount(std::string_view text, uint64_t* value, Failure* fail) {
  *value = 0;
  if (text.empty() || whole_number(text, value)) return true;
  return fail_with(fail, KD_RESULT_DEVICE_ERROR, "Could not determine amount");
}

// Here the cancel status is '2', not '1' as in read_entry. "03" names the third item and gives
// index 2.
bool read_list_choice(std::string_view body, uint64_t* index, Failure* fail) {
  if (body.empty()) return fail_with(fail, KD_RESULT_DEVICE_ERROR, "Could not parse response");
  if (body[0] == '2') return canceled(fail);
  if (body[0] != '0') return bad_response(body[0], fail);
  const std::string_view rest = body.substr(1);
  uint64_t n = 0;
  // Item numbers count from 1: a 0 names no item.
  if (rest.size() > kMaxItemDigits || !whole_number(rest, &n) || n == 0) {
    return fail_with(fail, KD_RESULT_DEVICE_ERROR, "Could not determine selected item");
  }
  *index = n - 1;
  return true;
}

// ---- Keyed entry ----

uint32_t keyed_prompt_value(uint32_t encryption, uint32_t verify) {
  // 1 asks for expiry and code, 2 for the expiry, 3 for the code, 4 for neither. Without
  // encryption and with TransArmor the code flag makes no difference, matching keyed_clear and
  // keyed_transarmor, which read no code.
  const bool exp = verify & KD_KEYEDVERIFY_EXP;
  const bool cvv = verify & KD_KEYEDVERIFY_CVV;
  if (encryption == kEncNone || encryption == kEncTransArmor) return exp ? 2 : 4;
  if (exp) return cvv ? 1 : 2;
  return cvv ? 3 : 4;
}

// Checks the status digit, then the entry mode, which must be 'H', and hands the rest to the
// parser of the encryption scheme.
bool read_keyed_account(std::string_view body, uint32_t encryption, uint32_t verify,
                        ResultKeys* keys, Failure* fail) {
  if (body.empty() || !std::isdigit(static_cast<unsigned char>(body[0]))) {
    return fail_with(fail, KD_RESULT_DEVICE_ERROR, "Could not parse card entry response");
  }
  switch (body[0]) {
    case '0':
      break;
    case '1':
      return fail_with(fail, KD_RESULT_BADREAD, "Bad read");
    case '2':
      return canceled(fail);
    case '7':
      return fail_with(fail, KD_RESULT_DEVICE_ERROR, "Encryption failed");
    case '9':
      return fail_with(fail, KD_RESULT_DECLINE, "Declined");
    default:
      return fail_with(fail, KD_RESULT_DEVICE_ERROR,
                       formatted("Unsupported response (%lld) returned", body[0] - '0'));
  }
  if (body.size() < 2) {
    return fail_with(fail, KD_RESULT_DEVICE_ERROR, "Could not parse card entry mode");
  }
  if (body[1] != 'H') {
    return fail_with(fail, KD_RESULT_DEVICE_ERROR,
                     std::string("Unsupported entry mode (") + body[1] + ") returned");
  }
  std::string_view data = body.substr(2);
  uint32_t scheme = encryption;
  // With encryption set, data that does not start with '%' is taken as unencrypted: its first
  // character is dropped and keyed_clear reads the rest. On-Guard is exempt, as its own parser
  // takes the data unchanged.
  if (scheme != kEncNone && scheme != kEncOnGuard && !data.empty() && data[0] != '%') {
    data.remove_prefix(1);
    scheme = kEncNone;
  }
  // Tested after the strip above, so data of one stray character also counts as empty.
  if (data.empty()) {
    return fail_with(fail, KD_RESULT_DEVICE_ERROR, "No account data present: Empty");
  }
  switch (scheme) {
    case kEncNone:
      return keyed_clear(data, verify, keys, fail);
    case kEncVeilstrand:
      return keyed_veilstrand(data, verify, keys, fail);
    case kEncTransArmor:
      return keyed_transarmor(data, keys, fail);
    case kEncOnGuard: {
      std::string err;
      if (parse_enc_onguard(data, false, verify & KD_KEYEDVERIFY_EXP, keys, &err)) return true;
      return fail_with(fail, KD_RESULT_DEVICE_ERROR, err);
    }
    case kEncDukpt:
    case kEncOnGuardSde:
      return keyed_dukpt(data, scheme == kEncOnGuardSde, keys, fail);
    default:
      return fail_with(fail, KD_RESULT_DEVICE_ERROR,
                       formatted("track encryption failure (%lld)", static_cast<long long>(scheme)));
  }
}

// Unlike read_entry, an empty value is an error. A zip code may have up to 15 characters; for the
// security code no upper limit is checked.
bool read_keyed_code(std::string_view body, KeyedCode code, std::string* value, Failure* fail) {
  if (body.empty()) return fail_with(fail, KD_RESULT_DEVICE_ERROR, "Could not parse input response");
  if (body[0] == '1') return canceled(fail);
  if (body[0] != '0') return bad_response(body[0], fail);
  const std::string_view rest = body.substr(1);
  if (code == KeyedCode::kCvv) {
    if (rest.empty()) return fail_with(fail, KD_RESULT_DEVICE_ERROR, "Could not determine cv");
  } else if (rest.empty() || rest.size() > kMaxZip) {
    return fail_with(fail, KD_RESULT_DEVICE_ERROR, "Could not determine zipcode");
  }
  *value = std::string(rest);
  return true;
}

// ---- Signature ----

Failure signature_status(std::string_view body) {
  // An accepted signature returns a default Failure, so the defaults of that type must stand for
  // success.
  if (body.empty()) return {KD_RESULT_DEVICE_ERROR, "Status not returned"};
  if (body[0] == '0') return {};
  if (body[0] == '1') return {KD_RESULT_CANCEL, "Canceled"};
  return {KD_RESULT_DEVICE_ERROR, "Device error"};
}

// The reply repeats the variable of signature_count_request with a leading '2', then the count:
// "200007124" gives 4. The body must be longer than the head, and a count of zero is refused.
bool read_block_count(std::string_view body, uint64_t* count) {
  constexpr std::string_view kHead = "20000712";
  if (body.size() <= kHead.size() || body.substr(0, kHead.size()) != kHead) return false;
  return whole_number(body.substr(kHead.size()), count) && *count > 0;
}

// `bytes` is a view into `body` and must not outlive it. `fail` is filled only for kFailed.
BlockReply read_block(std::string_view body, uint64_t n, std::string_view* bytes, Failure* fail) {
  if (body.empty()) {
    fail_with(fail, KD_RESULT_DEVICE_ERROR, "Error reading response");
    return BlockReply::kFailed;
  }
  // Status '6' says there is no such block, which is reported apart from a failure.
  if (body[0] == '6') return BlockReply::kNone;
  if (body[0] != '2') {
    fail_with(fail, KD_RESULT_DEVICE_ERROR, "Error getting signature data");
    return BlockReply::kFailed;
  }
  const std::string head = "2000070" + std::to_string(n);
  // A well-formed reply about another variable or block is no failure: the caller is told and
  // decides. For block 3 the body must start with "20000703", and what follows is the data,
  // possibly empty.
  if (body.substr(0, head.size()) != head) return BlockReply::kOther;
  *bytes = body.substr(head.size());
  return BlockReply::kData;
}

}  // namespace kd::rba
