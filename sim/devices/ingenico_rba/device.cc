// The simulated Ingenico terminal.

#include "device.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <span>
#include <string_view>

#include "kbase/card_mask.hpp"

namespace rbasim {
namespace {

constexpr uint8_t kReportMark = 0x02;
constexpr char kGs = 0x1D;
constexpr int64_t kRestartMs = 100;  // a rebooting terminal goes away this long after its ACK

// The tags whose values are card data: account, tracks and their equivalents, name, expiry,
// PIN data.
constexpr std::string_view kCardTags[] = {"5A",   "56",   "57",   "9F6B", "5F20",
                                          "5F24", "9F1F", "9F20", "99"};
// The separator as it is spelled in transcript lines; on the wire it is the single character kFs.
constexpr std::string_view kFsText = "<FS>";

// Keeps the length readable: hidden(5) gives "<HIDDEN...5>".
std::string hidden(size_t len) { return "<HIDDEN..." + std::to_string(len) + ">"; }

// Leading zeros are ignored, so "005A" counts as 5A. Only the tag is raised to upper case, so
// entries in kCardTags have to be written in capitals.
bool card_tag(std::string_view tag) {
  while (tag.size() > 1 && tag.front() == '0') tag.remove_prefix(1);
  for (std::string_view t : kCardTags) {
    if (tag.size() != t.size()) continue;
    bool same = true;
    for (size_t i = 0; i < t.size() && same; ++i)
      same = std::toupper(static_cast<unsigned char>(tag[i])) == t[i];
    if (same) return true;
  }
  return false;
}

// `fields` split at <FS>, each rewritten by `fn`, joined again.
std::string map_fields(std::string_view fields, std::string (*fn)(std::string_view)) {
  // Empty fields are passed to `fn` too and each separator is put back, so the number and position
  // of the fields stay as they were.
  std::string out;
  for (size_t at = 0;;) {
    const size_t end = fields.find(kFsText, at);
    out += fn(fields.substr(at, end == std::string_view::npos ? end : end - at));
    if (end == std::string_view::npos) return out;
    out += kFsText;
    at = end + kFsText.size();
  }
}

// An empty track stays empty, so the transcript still shows which tracks the terminal sent.
std::string hide_track(std::string_view field) {
  return field.empty() ? std::string() : hidden(field.size());
}

// An item "T" tag ":" length ":" type data of a card tag keeps all but its data.
std::string hide_card_item(std::string_view item) {
  // Anything that is not an item of a card tag comes back unchanged, including the message head
  // that stands before the first separator.
  if (item.size() < 2 || (item[0] != 'T' && item[0] != 't')) return std::string(item);
  const size_t c1 = item.find(':');
  if (c1 == std::string_view::npos || !card_tag(item.substr(1, c1 - 1))) return std::string(item);
  const size_t c2 = item.find(':', c1 + 1);
  // Without a second colon there is no telling where the data starts, so everything after the
  // first one is dropped.
  if (c2 == std::string_view::npos) return std::string(item.substr(0, c1 + 1)) + hidden(0);
  // Steps over the colon and the type character, and stops at the item's end if the type is
  // absent. "T5A:4:hABCD" has its data at 7 and becomes "T5A:4:h<HIDDEN...4>".
  const size_t data = std::min(c2 + 2, item.size());
  return std::string(item.substr(0, data)) + hidden(item.size() - data);
}

// Gives 0 for a position at or past the end, so callers may ask about the character after the last
// one.
size_t digit_run(std::string_view s, size_t at) {
  size_t end = at;
  while (end < s.size() && std::isdigit(static_cast<unsigned char>(s[end]))) ++end;
  return end - at;
}

// Track text beside a card number: track 1's name and the digits after it (expiry, service
// code, discretionary data) between '^' marks, track 2's digits after '='.
std::string hide_track_fields(std::string_view s) {
  std::string out;
  for (size_t at = 0; at < s.size();) {
    const char c = s[at];
    // "^TEST/CARD^2512101" becomes "^<HIDDEN...9>^<HIDDEN...7>". The digits after the closing mark
    // are taken in the same step, since the loop goes on behind them.
    if (c == '^') {
      const size_t close = s.find('^', at + 1);
      if (close != std::string_view::npos) {
        const size_t digits = digit_run(s, close + 1);
        out += '^' + hidden(close - at - 1) + '^';
        if (digits > 0) out += hidden(digits);
        at = close + 1 + digits;
        continue;
      }
    }
    // Needs text before the '=' and a digit after it, so that other uses of the sign are copied as
    // they are. "=2512" after a number becomes "=<HIDDEN...4>".
    if (c == '=' && at > 0 && digit_run(s, at + 1) > 0) {
      const size_t digits = digit_run(s, at + 1);
      out += '=' + hidden(digits);
      at += 1 + digits;
      continue;
    }
    out += c;
    ++at;
  }
  return out;
}

}  // namespace

// Rewrites one line before it is kept. Lines from the terminal start with "< " and the host's with
// "> ". The steps run from the most specific to the general search for card numbers, and each
// rewrites what the one before it left.
void mask_transcript_line(std::string* text) {
  // "< 23.0" and the entry letter, then the tracks (a keyed entry's fields likewise).
  constexpr size_t kCardHead = 7;
  // Whole fields are hidden in these answers, whatever they look like, so the later steps are not
  // needed and the function returns. A line of seven characters or fewer carries no fields and
  // goes on.
  const bool card_answer = text->starts_with("< 23.0") || text->starts_with("< 87.0");
  if (card_answer && text->size() > kCardHead) {
    *text = text->substr(0, kCardHead) +
            map_fields(std::string_view(*text).substr(kCardHead), hide_track);
    return;
  }
  // The line is split with its head still on; the head does not start with a T, so
  // hide_card_item() leaves it alone.
  if (text->starts_with("< 33.")) *text = map_fields(*text, hide_card_item);
  // Of the host's messages only 31. is searched for card numbers; the terminal's are searched
  // whatever their id.
  const bool card_side = text->starts_with("< ") || text->starts_with("> 31.");
  if (std::string masked; card_side && k::mask_card_numbers(*text, &masked))
    *text = hide_track_fields(masked);
  // The security code the terminal read.
  constexpr std::string_view kCodeAnswer = "< 21.0";
  if (text->size() > kCodeAnswer.size() && text->starts_with(kCodeAnswer))
    *text = std::string(kCodeAnswer) + hidden(text->size() - kCodeAnswer.size());
  constexpr std::string_view kPinAnswer = "< 31.0";
  // The answer is reduced to its size: 36 characters after the head show as "<36 bytes>".
  if (text->size() > kPinAnswer.size() && text->starts_with(kPinAnswer))
    *text = std::string(kPinAnswer) + "<" + std::to_string(text->size() - kPinAnswer.size()) +
            " bytes>";
}

namespace {

// The configuration variables of a terminal set up for the host: "group/index" and value.
const std::pair<const char*, const char*> kConfigured[] = {
    {"10/1", "1"},  {"10/2", "0"},  {"10/3", "2"},  {"7/1", "0"},   {"7/15", "1"},
    {"7/22", "0"},  {"7/28", "1"},  {"7/45", "1"},  {"13/11", "1"}, {"13/14", "1"},
    {"9/2", "1"},   {"9/15", "1"},  {"22/1", "1"},  {"22/2", "1"},  {"22/3", "1"},
    {"22/4", "1"},  {"22/5", "1"},  {"22/6", "1"},
    {"11/1", "1 0 2  0  14 10000 0 1 0 0      0 130 0 1 0 D 0 0 88E 1"},
    {"11/2", "1 0 4  0   0     0 1 1 0 0      0 131 0 1 0 D 1 1 C8E 0"},
    {"19/1", "1"},  {"19/2", "1"},  {"19/3", "1"},  {"19/13", "0"}, {"8/22", "0"},
    {"7/34", "10"}, {"7/35", "0"},  {"10/11", "HVAD.K3Z      50 1111111 00:00 24:00 101"},
    {"14/4", "HVSIMUSER"}, {"14/5", "Sim-Pass-7"},
};
// Files that a 63. query finds from the start. Only the names matter, as the constructor stores
// them with empty contents.
const char* const kFormFiles[] = {"HVCSEL.K3Z", "HVASEL.K3Z", "HVCCOD.K3Z", "HVAMTV.K3Z",
                                  "HVAD.K3Z",   "HVAD.PNG",   "HWCNF.PAR"};
// The UPP application's variables where they differ, and its files.
const std::pair<const char*, const char*> kUppConfigured[] = {
    {"11/2", "1 0 4  0   0     0 1 1 0 0      0 131 0 1 0 D 1 1 C8E 1"},
    {"19/3", "0"},  {"19/9", "1"},  {"19/21", "0"}, {"19/22", "NOPU"}, {"8/24", "0"},
    {"7/14", "75"},
};
// Used in place of kFormFiles, not on top of it as kUppConfigured is on kConfigured, so a name
// needed by both applications has to be in both lists.
const char* const kUppFormFiles[] = {
    "HVCSEL.K3Z",   "HVASEL.K3Z",   "HVCCOD.K3Z",   "HVAMTV.K3Z",    "HVAD.K3Z",      "HVAD.PNG",
    "HVAPPRMC.K3Z", "HVAPPRVI.K3Z", "HVAPPRDI.K3Z", "HVAPPRMC.WEBM", "HVAPPRVI.WEBM", "HVAPPRDI.WEBM"};
// Counts the maker's name as the first field: that one, the 14 listed in the 07. reply and 3 empty
// ones make 18.
constexpr size_t kUppUnitFields = 18;

// Empty parts are kept and the result has at least one entry: empty text gives one empty part.
// Callers have to expect empty items.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  size_t at = 0;
  for (;;) {
    const size_t next = text.find(sep, at);
    parts.push_back(text.substr(at, next == std::string::npos ? std::string::npos : next - at));
    if (next == std::string::npos) return parts;
    at = next + 1;
  }
}

// A group or index without its leading zeros ("0091" is 91).
std::string number_of(const std::string& text) {
  // All zeros come out as a single "0", while empty text stays empty.
  const size_t first = text.find_first_not_of('0');
  return first == std::string::npos ? (text.empty() ? text : "0") : text.substr(first);
}

// "G/I" of a "G<GS>I" item.
std::string var_of(const std::string& item) {
  // "0007" and "0046" give "7/46", the form used as key in config_. An item without a separator
  // gives an empty string, which answer_read() skips.
  const std::vector<std::string> p = split(item, kGs);
  return p.size() >= 2 ? number_of(p[0]) + "/" + number_of(p[1]) : std::string();
}

// Answers by message id: the prefix of the host's message and the terminal's reply.
struct Answer {
  const char* prefix;
  std::string (*reply)(const Facts& f);
};
// The first matching prefix wins. These are plain function pointers, so a reply can draw only on
// the facts, not on the terminal's state.
const Answer kAnswers[] = {
    {"00.", [](const Facts&) { return std::string("00."); }},
    {"11.", [](const Facts& f) { return "11." + f.status; }},
    // Unit data: fields 1 model, 2 serial, 8 version, 13 manufacturing serial, 14 kernel.
    {"07.", [](const Facts& f) {
       std::string r = "07.INGENICO";
       // The position in this list is the field number, counted from 1 behind the maker's name;
       // the empty strings hold the places of fields that are not filled.
       const std::string fields[] = {f.model, f.serial, "", "", "", "", "", f.version,
                                     "", "", "", "", f.mfgsn, f.kernel};
       for (const std::string& field : fields) r += kFs + field;
       if (f.app == "upp") {
         for (size_t n = std::size(fields); n < kUppUnitFields - 1; ++n) r += kFs;
       }
       return r;
     }},
};

// The size is checked first, so memcmp() does not read past a short message.
bool starts_with(const std::vector<uint8_t>& bytes, const char* prefix) {
  const size_t n = std::strlen(prefix);
  return bytes.size() >= n && std::memcmp(bytes.data(), prefix, n) == 0;
}

// A view, not a copy: the string has to outlive the use of the span.
std::span<const uint8_t> span_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

// Each report is the mark, a count, the data and zeros up to `size`. With 64-byte reports 100
// bytes make two, with counts 62 and 38. `size` has to be above 2, or the loop would not advance,
// and at most 257, as the count is one byte. An empty stream gives no report.
std::vector<std::vector<uint8_t>> to_reports(const std::vector<uint8_t>& stream, size_t size) {
  std::vector<std::vector<uint8_t>> out;
  const size_t room = size - 2;
  for (size_t at = 0; at < stream.size(); at += room) {
    const size_t n = std::min(room, stream.size() - at);
    std::vector<uint8_t> r(size, 0);
    r[0] = kReportMark;
    r[1] = static_cast<uint8_t>(n);
    std::memcpy(r.data() + 2, stream.data() + at, n);
    out.push_back(std::move(r));
  }
  return out;
}

// Takes whole reports off the front and leaves an incomplete one for the next call. A count of 0
// or one larger than the room drops that report and returns false at once; data decoded before it
// stays in `stream`, and reports behind it wait for the next call.
bool from_reports(std::vector<uint8_t>* reports, size_t size, std::vector<uint8_t>* stream) {
  while (reports->size() >= size) {
    const size_t n = (*reports)[1];
    if (n == 0 || n > size - 2) {
      reports->erase(reports->begin(), reports->begin() + static_cast<std::ptrdiff_t>(size));
      return false;
    }
    stream->insert(stream->end(), reports->begin() + 2, reports->begin() + 2 + n);
    reports->erase(reports->begin(), reports->begin() + static_cast<std::ptrdiff_t>(size));
  }
  return true;
}

// The report codec as an endpoint of its own, so that the framed peer sees a byte stream.
class Terminal::HidWire : public devsim::Endpoint {
 public:
  // Takes over the handler of the endpoint below, which then refers to this object, so that
  // handler has to be cleared before the object goes.
  HidWire(devsim::Endpoint* below, size_t size) : Endpoint(below->loop()), below_(below), size_(size) {
    below_->set_handler([this](devsim::Endpoint&, std::span<const uint8_t> bytes) {
      pending_.insert(pending_.end(), bytes.begin(), bytes.end());
      std::vector<uint8_t> stream;
      // A bad report is counted, but what was decoded ahead of it is still delivered.
      if (!from_reports(&pending_, size_, &stream)) ++bad_reports_;
      if (!stream.empty()) deliver(stream);
    });
  }
  void disconnect() override { below_->disconnect(); }
  bool connected() const override { return below_->connected(); }
  // Sends a report exactly as given, past the splitting in write(), which is what
  // send_bad_report() needs.
  bool send_report(const std::vector<uint8_t>& report) { return below_->send(report); }

 private:
  bool write(std::span<const uint8_t> bytes) override {
    bool ok = true;
    // send() stands before `ok` so that it runs for each report; the other way round, one failure
    // would keep the rest from being sent.
    for (const auto& r : to_reports({bytes.begin(), bytes.end()}, size_)) ok = below_->send(r) && ok;
    return ok;
  }
  devsim::Endpoint* below_;
  size_t size_;
  std::vector<uint8_t> pending_;
  size_t bad_reports_ = 0;
};

// Builds the terminal's state from the facts and then the chain from the endpoint up to the frame
// handler. The order matters: peer_ needs wire_, and rules_ and the transcript need peer_.
Terminal::Terminal(devsim::Endpoint* ep, Facts facts, size_t hid_report)
    : ep_(ep), facts_(std::move(facts)), report_(hid_report) {
  const bool upp = facts_.app == "upp";
  // Later assignments win: the common values, then those of the UPP application, then the facts,
  // and last a "differ=" setting, which can therefore change any of them.
  for (const auto& [var, value] : kConfigured) config_[var] = value;
  if (upp) {
    for (const auto& [var, value] : kUppConfigured) config_[var] = value;
  }
  // Going through a number drops leading zeros, and text that is not a number becomes "0".
  config_["7/46"] = std::to_string(std::atoi(facts_.reboot.c_str()));
  config_["91/1"] = facts_.enc;
  const std::string& st = facts_.settings;
  if (st.rfind("differ=", 0) == 0) {
    const size_t colon = st.find(':');
    // "differ=7/1:5" gives 7/1 the value 5. The key has to be written without leading zeros, since
    // lookups use the form number_of() gives.
    if (colon != std::string::npos) config_[st.substr(7, colon - 7)] = st.substr(colon + 1);
  } else if (st.rfind("missing=", 0) == 0) {
    // These variables are left out of the 61. reply altogether, unlike an unknown one, which is
    // answered with an empty value.
    for (const std::string& v : split(st.substr(8), ',')) unanswered_.insert(v);
  }
  std::set<std::string> missing;
  if (facts_.forms.rfind("missing=", 0) == 0) {
    for (const std::string& name : split(facts_.forms.substr(8), ',')) missing.insert(name);
  }
  // The two lists differ in length; as spans they fit one loop.
  for (const char* name : upp ? std::span<const char* const>(kUppFormFiles)
                               : std::span<const char* const>(kFormFiles)) {
    if (missing.count(name) == 0) files_[name] = {};
  }
  // The number of card polls to be answered with a card in; 0 means that there is never one.
  card_polls_left_ = std::atoi(facts_.card_in.c_str());
  drop_timer_ = K_event_timer_add(ep_->loop(), &Terminal::on_drop, this);
  K_event_timer_set_firecount(drop_timer_, 1);
  video_timer_ = K_event_timer_add(ep_->loop(), &Terminal::on_video_end, this);
  K_event_timer_set_firecount(video_timer_, 1);
  // A report needs room for data after its two leading bytes, so sizes up to 2, 0 included, mean a
  // plain byte stream.
  if (hid_report > 2) hid_ = std::make_unique<HidWire>(ep, hid_report);
  // From here on everything goes through wire_, so the rest of the class does not need to know
  // whether reports are in use.
  wire_ = hid_ != nullptr ? static_cast<devsim::Endpoint*>(hid_.get()) : ep_;
  peer_ = std::make_unique<devsim::FramedPeer>(wire_);
  use_transcript(&transcript_);
  rules_ = std::make_unique<devsim::RuleResponder>(peer_.get(), wire_, &scenario_);
  payment_ = std::make_unique<Payment>(this, ep_->loop());
  // The scenario's rules come first and can override any message; answer() sees only what they
  // leave.
  peer_->set_frame_handler([this](const devsim::FramedPeer::Frame& f) {
    if (auto r = rules_->answer(f)) return *r;
    return answer(f);
  });
}

void Terminal::use_transcript(devsim::Transcript* t) {
  // Set before the peer gets the transcript, so that its lines pass the mask from the first one
  // on.
  t->set_mask(&mask_transcript_line);
  peer_->set_transcript(t);
}

// What still arrives after the terminal is gone reaches no handler of its.
Terminal::~Terminal() {
  // The timers and the endpoint's handler hold plain pointers into this object and would otherwise
  // be called after it is gone. The endpoint and its loop have to outlive the terminal for these
  // calls.
  K_event_timer_remove(drop_timer_);
  K_event_timer_remove(video_timer_);
  ep_->set_handler(nullptr);
}

// A reboot: the connection goes once the ACK of 97. is out.
void Terminal::on_drop(K_event_loop_t*, int, K_io_t*, void* arg) {
  auto* t = static_cast<Terminal*>(arg);
  t->wire_->disconnect();
  // Called after the connection is closed, so the callback finds the terminal already gone from
  // the wire.
  if (t->on_reboot_) t->on_reboot_();
}

void Terminal::on_video_end(K_event_loop_t*, int, K_io_t*, void* arg) {
  static_cast<Terminal*>(arg)->send("24.0");
}

// "61." + items "G<GS>I" separated by FS: status 2 and "G<GS>I<GS>value" for each variable it
// answers.
void Terminal::answer_read(const std::string& body) {
  std::string reply = "61.2";
  bool first = true;
  for (const std::string& item : split(body, kFs)) {
    const std::string var = var_of(item);
    // Skipped items leave no trace in the reply, so the host has to match values by group and
    // index, not by position.
    if (var.empty() || unanswered_.count(var) != 0) continue;
    const auto it = config_.find(var);
    const size_t slash = var.find('/');
    // Separators go between answered items only; tying them to the loop would leave a stray one
    // when the first item is skipped.
    if (!first) reply += kFs;
    first = false;
    reply += var.substr(0, slash) + kGs + var.substr(slash + 1) + kGs +
             (it != config_.end() ? it->second : std::string());
  }
  send(reply);
}

// "60." + items "G<GS>I<GS>value" separated by FS.
void Terminal::answer_write(const std::string& body) {
  for (const std::string& item : split(body, kFs)) {
    const std::vector<std::string> p = split(item, kGs);
    // Items with another number of parts are passed over, yet the reply below is the same. A
    // stored value is what later 61. reads return, also for a variable that did not exist before.
    if (p.size() == 3) config_[number_of(p[0]) + "/" + number_of(p[1])] = p[2];
  }
  send("60.2");
}

// A 62. chunk: flag, '8', two sequence digits, "0000", the archive flag, '1'; the first chunk
// (flag 0 or 1) names the file up to an FS; the data is 8-bit escaped (FF xx: xx - 0x20, FF FF:
// FF). Flag 0 or 3 ends the file.
void Terminal::take_chunk(const std::string& body) {
  // The fixed head is ten characters long, and the flag and the data offset below rely on it.
  if (body.size() < 10) {
    send("62.3");
    return;
  }
  const char flag = body[0];
  size_t at = 10;
  if (flag == '0' || flag == '1') {
    const size_t fs = body.find(kFs, at);
    if (fs == std::string::npos) {
      send("62.1");
      return;
    }
    // The name and data are members because later chunks carry neither the name nor what came
    // before; a new first chunk discards an unfinished upload.
    upload_name_ = body.substr(at, fs - at);
    upload_.clear();
    at = fs + 1;
  }
  for (size_t i = at; i < body.size(); ++i) {
    uint8_t b = static_cast<uint8_t>(body[i]);
    // FF 2A gives 0A and FF FF gives FF. The escape is resolved within one chunk; an FF as the
    // last byte has nothing after it and is kept as it is.
    if (b == 0xFF && i + 1 < body.size()) {
      const uint8_t n = static_cast<uint8_t>(body[++i]);
      b = n == 0xFF ? 0xFF : static_cast<uint8_t>(n - 0x20);
    }
    upload_.push_back(b);
  }
  // Chunks in the middle get their ACK from answer() but no 62. reply.
  if (flag != '0' && flag != '3') return;
  // Only an accepted file is stored, so after a simulated failure a 63. query still does not find
  // it, unless an earlier copy is there.
  if (facts_.upload_status == "0") files_[upload_name_] = upload_;
  send("62." + facts_.upload_status);
}

void Terminal::send(const std::string& payload) { peer_->send_message(payload); }

void Terminal::send_unsolicited(const std::string& payload) { peer_->send_frame(payload); }

void Terminal::send_garbage(const std::vector<uint8_t>& bytes) { wire_->send(bytes); }

void Terminal::send_bad_lrc(const std::string& payload) {
  std::vector<uint8_t> frame = devsim::FramedPeer::frame_of(span_of(payload));
  // The check byte is the last of the frame, and XOR with a value other than zero is sure to
  // change it.
  frame.back() ^= 0x5A;
  wire_->send(frame);
}

void Terminal::send_split(const std::string& payload, size_t at) {
  const std::vector<uint8_t> frame = devsim::FramedPeer::frame_of(span_of(payload));
  // A position past the end sends the whole frame first and nothing after it.
  at = std::min(at, frame.size());
  wire_->send(std::span(frame).first(at));
  wire_->send(std::span(frame).subspan(at));
}

// Does nothing on a plain byte stream. A count of 0, or above the report size less 2, is what
// from_reports() itself would refuse.
void Terminal::send_bad_report(uint8_t count) {
  if (hid_ == nullptr) return;
  std::vector<uint8_t> r(report_, 0);
  r[0] = kReportMark;
  r[1] = count;
  hid_->send_report(r);
}

// Handles one message from the host. The return value settles only the ACK; replies with content
// go out through send() on the way. The order of the tests decides who gets a message, as the
// first that takes it ends the search.
devsim::FramedPeer::Reply Terminal::answer(const devsim::FramedPeer::Frame& f) {
  using Reply = devsim::FramedPeer::Reply;
  // 28.90 + six digits + value: a terminal variable.
  if (starts_with(f.payload, "28.90") && f.payload.size() >= 11) {
    const std::string id(f.payload.begin() + 5, f.payload.begin() + 11);
    variables_[static_cast<uint32_t>(std::strtoul(id.c_str(), nullptr, 10))] =
        std::string(f.payload.begin() + 11, f.payload.end());
    return Reply::kAck;
  }
  const std::string text(f.payload.begin(), f.payload.end());
  // What follows the three characters of the message id and its dot; empty for a shorter message.
  const std::string body = text.size() > 3 ? text.substr(3) : std::string();
  if (auto r = answer_prompt(text)) return *r;
  if (starts_with(f.payload, "61.")) {
    answer_read(body);
    return Reply::kAck;
  }
  if (starts_with(f.payload, "60.")) {
    answer_write(body);
    return Reply::kAck;
  }
  if (starts_with(f.payload, "62.")) {
    take_chunk(body);
    return Reply::kAck;
  }
  if (starts_with(f.payload, "63.")) {
    // Only the part after the last slash counts, as files_ holds bare names: "/HOST/HVAD.PNG" is
    // looked up as HVAD.PNG.
    const std::string name = body.substr(body.rfind('/') == std::string::npos ? 0 : body.rfind('/') + 1);
    send(files_.count(name) != 0 ? "63.0" : "63.1");
    return Reply::kAck;
  }
  // 29.00 + the variable id (six digits): status 2, one character, the id, the value.
  if (starts_with(f.payload, "29.") && body.size() >= 8) {
    const uint32_t id = static_cast<uint32_t>(std::strtoul(body.substr(2, 6).c_str(), nullptr, 10));
    const auto it = variables_.find(id);
    // The id is echoed as the host wrote it, zeros included. A variable that no 28.90 has set
    // answers "1".
    send("29.20" + body.substr(2, 6) + (it != variables_.end() ? it->second : std::string("1")));
    return Reply::kAck;
  }
  // A card poll: the status character after ten characters of the body, 'I' while a card is in.
  if (starts_with(f.payload, "33.01.")) {
    const bool in = card_polls_left_ > 0;
    if (in) --card_polls_left_;
    send(std::string("33.01.0000000") + (in ? 'I' : 'R'));
    return Reply::kAck;
  }
  // A print chunk: flag 0 or 3 ends the job.
  if (starts_with(f.payload, "91.")) {
    // Other chunks are acknowledged only; the 91.0 tells the host that the job as a whole is done.
    if (!body.empty() && (body[0] == '0' || body[0] == '3')) send("91.0");
    return Reply::kAck;
  }
  if (starts_with(f.payload, "97.")) {
    K_event_timer_start(drop_timer_, kRestartMs);
    return Reply::kAck;
  }
  // The payment part is asked before the security messages and the fixed table, so a message it
  // takes does not reach either.
  if (payment_->answer(text)) return Reply::kAck;
  if (std::string reply; answer_security(facts_, text, &reply)) {
    send(reply);
    return Reply::kAck;
  }
  for (const Answer& a : kAnswers) {
    if (starts_with(f.payload, a.prefix)) {
      send(a.reply(facts_));
      return Reply::kAck;
    }
  }
  // A message that nothing above recognised is acknowledged all the same, with no reply after it.
  return Reply::kAck;
}

}  // namespace rbasim
