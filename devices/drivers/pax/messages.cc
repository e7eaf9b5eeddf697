// PAX payloads <-> fields.

#include "drivers/pax/messages.h"

#include <cstdio>

#include "kbase/ascii.hpp"

namespace kd::pax {
namespace {

// The text up to the next FS (all of it when there is none) and where the reading goes on.
std::string_view field_at(std::string_view body, size_t* pos) {
  // Reading past the end gives empty text and leaves `pos` alone, so callers may ask for more
  // fields than the body has.
  if (*pos >= body.size()) return {};
  const size_t end = body.find(kFs, *pos);
  std::string_view f = body.substr(*pos, end == std::string_view::npos ? end : end - *pos);
  *pos = end == std::string_view::npos ? body.size() : end + 1;
  // Cut only after `pos` has moved on, so an overlong field loses its tail but the next one still
  // starts in the right place.
  return f.substr(0, kFieldMax);
}

// Stops at the first character that is not a digit: "12ab" gives 12, and empty text gives 0.
uint64_t leading_decimal(std::string_view s) {
  uint64_t v = 0;
  for (char c : s) {
    // The bound is checked before multiplying, so v * 10 + 9 always fits. A longer number ends
    // with the digits read so far.
    if (c < '0' || c > '9' || v > UINT64_MAX / 10 - 9) break;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

std::string format_code_error(std::string_view name, uint64_t code, std::string_view message) {
  char text[256];
  // The views are not terminated, hence the explicit lengths. Text that does not fit is cut at 255
  // characters.
  std::snprintf(text, sizeof text, "%.*s error (%lld): %.*s", static_cast<int>(name.size()),
                name.data(), static_cast<long long>(code), static_cast<int>(message.size()),
                message.data());
  return text;
}

// The first matching row wins, so a longer prefix must stand before a shorter one that it starts
// with. Null when no row matches.
const EmvErrorRow* emv_error_row(std::string_view message) {
  for (const EmvErrorRow& r : emv_error_rows()) {
    const bool hit =
        r.match == Match::kPrefix ? k::istarts_with(message, r.text) : k::iequals(message, r.text);
    if (hit) return &r;
  }
  return nullptr;
}

// Keeps a key from appearing twice: an existing one gets the new value and keeps its place, a new
// one goes to the end.
void set_pair(Pairs* pairs, std::string key, std::string value) {
  for (auto& [k, v] : *pairs) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  pairs->emplace_back(std::move(key), std::move(value));
}

// Which fields of a command's data the message log hides.
constexpr uint32_t kAllFields = 0xFFFFFFFFu;
// Fields count from 1, so bit(3) is 4. Only 1 to 32 are valid, since a shift outside the word is
// undefined.
constexpr uint32_t bit(int field) { return 1u << (field - 1); }
struct LogRow {
  const char* command;
  uint32_t hidden;  // bit n-1: data field n
};
// A command without a row here has all its fields logged in clear, so a new command that carries
// card data or secrets needs a row. The same mask serves requests and responses, counted from the
// first data field.
constexpr LogRow kLogRows[] = {
    {"A28", kAllFields},  // account
    {"A29", kAllFields},  // PIN block and KSN
    {"A37", kAllFields},  // the entered text
    {"A40", kAllFields},
    {"A41", kAllFields},
    {"A50", bit(2) | bit(3) | bit(5) | bit(15) | bit(18)},
    {"A51", bit(2) | bit(3) | bit(5) | bit(15) | bit(18)},
    {"A09", bit(3)},  // signature points
};

void append_notation(std::string* out, std::string_view bytes) {
  for (char ch : bytes) {
    // Made unsigned first: where char is signed, a byte such as 0x80 would be negative and print
    // with extra F digits. A literal '<' also goes out as hex ("<3C>"), so it cannot be taken for
    // one of the log's own marks.
    const auto c = static_cast<unsigned char>(ch);
    if (c == static_cast<unsigned char>(kFs)) {
      *out += "<FS>";
    } else if (c == static_cast<unsigned char>(kUs)) {
      *out += "<US>";
    } else if (c < 0x20 || c > 0x7E || c == '<') {
      char hex[8];
      std::snprintf(hex, sizeof hex, "<%02X>", c);
      *out += hex;
    } else {
      *out += ch;
    }
  }
}

}  // namespace

// Joins command, protocol version and data with FS. Empty data adds no trailing FS, and no framing
// bytes are added here.
std::string request_payload(std::string_view cmd, std::string_view data) {
  std::string out(cmd);
  out += kFs;
  out += kProtocolVersion;
  if (!data.empty()) {
    out += kFs;
    out += data;
  }
  return out;
}

// Drops the control bytes that the protocol itself uses, so that a client's text cannot end a
// field or a frame early. Other characters, line breaks included, stay.
std::string client_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == kStx || c == kEtx || c == kEot || c == kAck || c == kNak || c == kFs || c == kUs) {
      continue;
    }
    out += c;
  }
  return out;
}

Heading read_heading(std::string_view body) {
  Heading h;
  // A code is exactly six digits at the start; a shorter body or any other character returns with
  // `has_code` false.
  if (body.size() < 6) return h;
  for (size_t i = 0; i < 6; ++i) {
    if (body[i] < '0' || body[i] > '9') return h;
  }
  h.has_code = true;
  h.code = leading_decimal(body.substr(0, 6));
  // The minimum covers a body that is only the code, where there is no FS to pass.
  size_t pos = std::min<size_t>(7, body.size());  // past the FS after the code
  // On success the message is skipped unread and `data` points past the FS behind it, or to the
  // end of the body when there is none.
  if (h.code == 0) {
    const size_t end = body.find(kFs, pos);
    h.data = end == std::string_view::npos ? body.size() : end + 1;
    return h;
  }
  h.message = std::string(field_at(body, &pos));
  // With an empty message field, what follows it is used instead: "100001", FS, FS, "DECLINED"
  // gives "DECLINED". `pos` does not move for this, so `data` still points at that text.
  if (h.message.empty()) h.message = std::string(body.substr(pos, kFieldMax));
  if (h.message.empty()) h.message = "Failure";
  h.data = pos;
  return h;
}

Outcome code_outcome(std::string_view name, uint64_t code, std::string_view message) {
  Outcome o;
  // The range is checked before the cast, which would otherwise wrap a large number onto some
  // other code's row.
  const CodeRow* row = code <= UINT32_MAX ? code_row(static_cast<uint32_t>(code)) : nullptr;
  if (row == nullptr) {
    o.result = KD_RESULT_DEVICE_ERROR;
    o.error = format_code_error(name, code, message);
    return o;
  }
  o.result = row->result;
  // A row without a text of its own passes on the device's message.
  o.error = row->text != nullptr ? row->text : std::string(message);
  if (row->interface_disabled != nullptr)
    o.extras.emplace_back("interface_disabled", row->interface_disabled);
  switch (row->rule) {
    case CodeRule::kPlain:
      break;
    case CodeRule::kUserAborted:
      // The row's result stands unless the device's message is exactly this text, ignoring case.
      if (k::iequals(message, "USER ABORTED")) o.result = KD_RESULT_CANCEL;
      break;
    case CodeRule::kEmvError: {
      o.extras.emplace_back("icc", "yes");
      const EmvErrorRow* e = emv_error_row(message);
      if (e == nullptr) break;  // DEVICE_ERROR with the message as it is
      // The message is more precise than the code here, so its row replaces the result and error
      // taken from the code row.
      o.result = e->result;
      o.error = e->error;
      if (e->rfid) o.extras.emplace_back("rfid", "yes");
      if (e->interface_disabled != nullptr)
        o.extras.emplace_back("interface_disabled", e->interface_disabled);
      o.see_phone = e->see_phone;
      break;
    }
  }
  return o;
}

// Reads the fields strictly in order, and each `field_at` call moves `pos`, so none may be dropped
// or moved. On failure the result also keeps the pairs gathered up to that point.
DeviceInfoRead read_device_info(std::string_view body, std::string_view known_serial) {
  DeviceInfoRead r;
  auto fail = [&r](KD_result_t code, std::string text) {
    r.result = code;
    r.error = std::move(text);
    return r;
  };
  size_t pos = 0;
  const std::string_view code = field_at(body, &pos);
  const std::string_view message = field_at(body, &pos);
  if (code != "000000")
    return fail(KD_RESULT_DEVICE_ERROR, "Failed to open device: " + std::string(message));
  const std::string_view serial = field_at(body, &pos);
  if (serial.empty())
    return fail(KD_RESULT_DEVICE_ERROR, "Failed to open device: Missing serial number");
  // An empty known serial skips the check, as there is nothing to compare. A mismatch reports both
  // serials and returns before anything is put in `info`.
  if (!known_serial.empty() && known_serial != serial) {
    r.result_pairs.emplace_back("serialnum_previous", std::string(known_serial));
    r.result_pairs.emplace_back("serialnum", std::string(serial));
    return fail(KD_RESULT_DEVICE_SWAPPED, "Device swapped!");
  }
  r.info.emplace_back("serialnum", std::string(serial));
  const std::string_view model = field_at(body, &pos);
  if (model.empty())
    return fail(KD_RESULT_DEVICE_ERROR, "Failed to open device: Missing device model");
  r.info.emplace_back("device_model", std::string(model));
  const std::string_view os = field_at(body, &pos);
  if (os.empty()) return fail(KD_RESULT_DEVICE_ERROR, "Failed to open device: Missing OS version");
  r.info.emplace_back("osver", std::string(os));
  (void)field_at(body, &pos);
  r.has_display = true;
  // Text that does not start with a digit gives 0 here, and `wrap_lines` returns no lines for a
  // zero count or width.
  r.display_lines = leading_decimal(field_at(body, &pos));
  r.line_width = leading_decimal(field_at(body, &pos));

  // The extras: US-separated KEY=VALUE items, up to the end of the field.
  std::string_view rest = pos < body.size() ? body.substr(pos) : std::string_view();
  // Without another FS, find gives npos and the whole rest is kept.
  rest = rest.substr(0, rest.find(kFs));
  std::string app;
  std::string appver;
  Pairs extras;
  while (!rest.empty()) {
    const size_t end = rest.find(kUs);
    const std::string_view item = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // Split at the first '=', so "K=a=b" has the value "a=b". An item without '=' is ignored.
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string key(item.substr(0, eq));
    const std::string value(item.substr(eq + 1));
    if (key == "APPNAME") {
      // An empty value does not erase a name already read, and leaves the default below in force
      // if there is none.
      if (!value.empty()) app = value;
    } else if (key == "APPVERSION") {
      if (!value.empty()) appver = value;
    } else {
      set_pair(&extras, key, value);
    }
  }
  if (app.empty()) app = kDefaultApp;
  r.info.emplace_back("device_app", app);
  if (!appver.empty()) r.info.emplace_back("device_appver", appver);
  // Through `set_pair`, so an extra with the name of a field already read, such as "osver",
  // replaces its value instead of adding a second entry.
  for (auto& p : extras) set_pair(&r.info, p.first, p.second);
  // Checked only after `info` is filled, so the caller can still see what the unsupported device
  // reported.
  if (!app_supported(app)) {
    return fail(KD_RESULT_DEVICE_ERROR,
                "Failed to open device: Unsupported application '" + app + "'");
  }
  // These three are set last, so an extra with the same key cannot override them.
  set_pair(&r.info, "device_kernver", kernel_for_appver(appver.empty() ? nullptr : appver.c_str()));
  set_pair(&r.info, "device_manuf", "PAX");
  set_pair(&r.info, "line_len", kLineLen);
  return r;
}

// Breaks text at spaces into lines of at most `width` - 1 characters, starting a new line at each
// '\n'. Runs of spaces shrink to one.
std::vector<std::string> wrap_lines(std::string_view text, uint64_t max_lines, uint64_t width) {
  std::vector<std::string> out;
  // Needed for the loops below: width 1 would make w zero, and the splitting of long words would
  // then never end; width 0 would wrap around.
  if (width < 2 || max_lines == 0) return out;
  const size_t w = static_cast<size_t>(width - 1);
  // The limit is tested only between paragraphs, so one long paragraph may go beyond it; the
  // resize at the end trims the excess.
  while (out.size() < max_lines) {
    const size_t nl = text.find('\n');
    std::string_view para = text.substr(0, nl);
    std::string line;
    auto put = [&out](std::string* l) {
      out.push_back(std::move(*l));
      l->clear();
    };
    while (!para.empty()) {
      const size_t sp = para.find(' ');
      std::string_view word = para.substr(0, sp);
      para = sp == std::string_view::npos ? std::string_view() : para.substr(sp + 1);
      // Removes the carriage return of a CR LF line end, which would otherwise count towards the
      // width and be sent.
      if (!word.empty() && word.back() == '\r') word.remove_suffix(1);
      if (word.empty()) continue;
      // The 1 is the joining space: with w = 10, "HELLO" and "WORLD" need 11 and are split over
      // two lines.
      if (!line.empty() && line.size() + 1 + word.size() > w) put(&line);
      // A word longer than a line starts on a line of its own and is cut into pieces: 25
      // characters with w = 10 give 10, 10 and 5, and later words can still join the last piece.
      while (word.size() > w) {
        if (!line.empty()) put(&line);
        out.emplace_back(word.substr(0, w));
        word.remove_prefix(w);
      }
      if (word.empty()) continue;
      if (!line.empty()) line += ' ';
      line += word;
    }
    // Also runs for an empty paragraph, which is how blank lines are kept; empty text gives one
    // empty line.
    put(&line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  if (out.size() > max_lines) out.resize(static_cast<size_t>(max_lines));
  return out;
}

// Uses the first three lines only and sends the second one first, then the first, then the third.
// A line that is absent or empty becomes a single space, so its field is never empty.
std::string display_data(const std::vector<std::string>& lines) {
  auto line = [&lines](size_t i) {
    return i < lines.size() && !lines[i].empty() ? lines[i] : std::string(" ");
  };
  std::string out = "\\C" + line(1);
  out += kFs;
  out += line(0);
  out += kFs;
  out += "\\C" + line(2);
  out += kFs;
  out += 'N';
  out.append(6, kFs);
  return out;
}

std::string pole_data(std::string_view text) {
  std::string out(text);
  // The text takes the first of the three line fields and the other two stay empty, which puts the
  // 'N' in the same fourth field as in `display_data`.
  out.append(3, kFs);
  out += 'N';
  out.append(6, kFs);
  return out;
}

std::string message_log_text(bool to_device, std::string_view payload) {
  const std::string_view cmd = payload.substr(0, payload.find(kFs));
  uint32_t hidden = 0;
  for (const LogRow& r : kLogRows) {
    if (k::iequals(cmd, r.command)) hidden = r.hidden;
  }
  // Requests: command, version, data; responses: command, code, message, data.
  const size_t head = to_device ? 2 : 3;
  std::string out;
  size_t index = 0;
  size_t pos = 0;
  for (;;) {
    const size_t end = payload.find(kFs, pos);
    const std::string_view f = payload.substr(pos, end == std::string_view::npos ? end : end - pos);
    // Data fields count from 1 after the head, and 0 marks the head itself. In a request, index 2
    // is data field 1; in a response, index 3 is.
    const size_t data_field = index >= head ? index - head + 1 : 0;
    // Command, version, code and message are never hidden, and an empty field stays visibly empty.
    // Fields after the 32nd have no bit, so only kAllFields hides them; the bound also keeps the
    // shift in `bit` valid.
    const bool hide = data_field > 0 && !f.empty() &&
                      (hidden == kAllFields ||
                       (data_field <= 32 && (hidden & bit(static_cast<int>(data_field))) != 0));
    if (hide) {
      // Only the length is logged, enough to see that the field was filled.
      out += "<" + std::to_string(f.size()) + " bytes>";
    } else {
      append_notation(&out, f);
    }
    if (end == std::string_view::npos) break;
    out += "<FS>";
    pos = end + 1;
    ++index;
  }
  return out;
}

}  // namespace kd::pax
