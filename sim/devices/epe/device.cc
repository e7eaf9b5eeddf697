/*
 * Simulates a payment terminal that a host drives with HTTP requests, arriving plain, inside
 * multiplexer frames or as BLE writes. Received bytes gather until a whole request is there;
 * handle() then records it, applies the scenario rules and the silence or drop settings, and lets
 * answer() pick the reply from the path. Replies leave through respond(), which sends at once or
 * queues them for the timer, and send_now(), which logs and writes them. The facts from
 * parse_flag() shape the replies, and some requests change them. Payment requests leave one
 * pending event that a later poll of payment/event takes, so a start must come before its poll.
 */
#include "epe/device.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/args.h"
#include "kbase/hash_dict.h"
#include "kbase/http.h"
#include "kbase/json.h"
#include "kbase/xml.h"

namespace devsim::epe {
namespace {

constexpr const char* kXml = "text/xml";
constexpr const char* kBinary = "application/octet-stream";
constexpr const char* kOk = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><response>0</response>";
// The answer to a page/event poll that has nothing to report, as opposed to kOk for an accepted
// command.
constexpr const char* kNoEvent =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><response><code>2</code></response>";
constexpr const char* kCgi = "/cgi-bin/";
// First byte of each multiplexer frame. Out and in are seen from the host: kOpDataOut carries
// request bytes to this simulator, kOpDataIn carries its replies back.
constexpr uint8_t kOpHello = 0x00;
constexpr uint8_t kOpDataOut = 0x01;
constexpr uint8_t kOpDataIn = 0x02;
constexpr uint8_t kOpClose = 0x03;
constexpr uint8_t kOpAck = 0x04;
// Time between the answer to a restart request and the loss of the connection, so the host can
// still read that answer.
constexpr int64_t kRestartMs = 1000;

// Splits at commas, then each item at its first '=': "A=1,B=2=3" gives (A, 1) and (B, 2=3). Items
// without '=' are skipped; order and duplicates are kept.
std::vector<std::pair<std::string, std::string>> split_pairs(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t comma = text.find(',', at);
    // For the last item the end of the text stands in for the comma, which puts `at` past the end
    // and stops the loop.
    if (comma == std::string::npos) comma = text.size();
    const std::string item = text.substr(at, comma - at);
    const size_t eq = item.find('=');
    if (eq != std::string::npos) out.emplace_back(item.substr(0, eq), item.substr(eq + 1));
    at = comma + 1;
  }
  return out;
}

// Tells through `ok` whether the file could be opened, so an empty file is told apart from one
// that is not there.
std::string read_file(const std::string& path, bool* ok) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  *ok = f != nullptr;
  std::string out;
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

// Takes two digits at a time and ignores an odd last digit. strtol never throws, so a pair without
// hex digits becomes a zero byte.
std::string hex_bytes(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::strtol(hex.substr(i, 2).c_str(), nullptr, 16));
  }
  return out;
}

// Four bytes, highest first: 258 gives 00 00 01 02. Only the low 32 bits of the number are
// written.
std::string be32(uint64_t n) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xFF);
  return out;
}

// Does no bounds check: the caller must know that four bytes are there from `at` on. The cast to
// uint8_t keeps bytes of 0x80 and above from being sign-extended into the result.
uint32_t read_be32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
  return v;
}

// Query arguments of a target (percent-decoded); a name without a value is kept with "".
std::map<std::string, std::string> query_args(const std::string& query) {
  std::map<std::string, std::string> out;
  size_t at = 0;
  while (at < query.size()) {
    size_t amp = query.find('&', at);
    if (amp == std::string::npos) amp = query.size();
    const std::string item = query.substr(at, amp - at);
    // Each item is decoded into a dictionary of its own, so one that fails to decode loses only
    // itself. When a name comes twice, the later value replaces the earlier.
    K_hash_dict_t* d = K_hash_dict_create(2, 0);
    // A bare name gets its '=' here, so that it decodes as a pair with an empty value.
    const std::string pair = item.find('=') == std::string::npos ? item + "=" : item;
    if (K_http_form_decode(pair.data(), pair.size(), d)) {
      size_t pos = 0;
      const char* k;
      const char* v;
      while (K_hash_dict_next(d, &pos, &k, &v)) out[k] = v;
    }
    K_hash_dict_destroy(d);
    at = amp + 1;
  }
  return out;
}

// For "all", writes one range for each number length from 1 to 19, since a range's ends have equal
// length: i = 2 gives 00 to 99. "custom" gives a single six-digit range, and other words give an
// empty list.
std::string whitelist_xml(const std::string& kind) {
  std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><white_list>";
  if (kind == "all") {
    for (size_t i = 1; i <= 19; ++i) {
      body += "<range from=\"" + std::string(i, '0') + "\" to=\"" + std::string(i, '9') + "\"/>";
    }
  } else if (kind == "custom") {
    body += "<range from=\"400000\" to=\"499999\"/>";
  }
  return body + "</white_list>";
}

// Builds the JSON tree, writes it as text and destroys only the root, as the platform and apps
// objects were inserted into it. The text from K_json_write is freed separately. The family serves
// as both family name and terminal name.
std::string sysinfo_json(const Facts& f) {
  K_json_node_t* root = K_json_node_create(K_JSON_OBJECT);
  K_json_node_t* platform = K_json_node_create(K_JSON_OBJECT);
  K_json_object_insert_string(platform, "terminalSn", f.serial.c_str());
  K_json_object_insert_string(platform, "terminalFamilyName", f.family.c_str());
  K_json_object_insert_string(platform, "terminalName", f.family.c_str());
  K_json_object_insert_string(platform, "platformVersion", f.platform.c_str());
  K_json_object_insert_string(platform, "fwVersion", f.fw.c_str());
  K_json_object_insert_string(platform, "scrL2Version", f.l2.c_str());
  K_json_object_insert(root, "platform", platform);
  K_json_object_insert_string(root, "mode", f.mode.c_str());
  K_json_node_t* apps = K_json_node_create(K_JSON_OBJECT);
  for (const auto& [name, version] : f.apps) {
    K_json_object_insert_string(apps, name.c_str(), version.c_str());
  }
  K_json_object_insert(root, "apps", apps);
  size_t len = 0;
  char* text = K_json_write(root, 0, &len);
  std::string out(text != nullptr ? text : "", len);
  std::free(text);
  K_json_node_destroy(root);
  return out;
}

std::string keys_xml(const Facts& f) {
  std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><injected-keys><result>0</result><message>";
  for (const auto& [id, desc] : f.keys) {
    body += "<key><key-id>" + id + "</key-id><key-type-description>" + desc +
            "</key-type-description></key>";
  }
  return body + "</message></injected-keys>";
}

// A reply of payment variables.
std::string payment_variables(const std::vector<std::pair<std::string, std::string>>& vars) {
  std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><variables>";
  for (const auto& [id, value] : vars) body += "<set id=\"" + id + "\">" + value + "</set>";
  return body + "</variables>";
}

// The "set" variables of a POSTed "variable" document, in order.
std::vector<std::pair<std::string, std::string>> posted_vars(const std::string& body) {
  std::vector<std::pair<std::string, std::string>> out;
  if (K_xml_doc_t* doc = K_xml_parse(body.data(), body.size(), nullptr, 0)) {
    // Looks at the direct children of the root and checks only for an id, not the element's name.
    // Children without an id are passed over, repeated ids are kept, and a body that does not
    // parse gives an empty list.
    for (K_xml_node_t* n = K_xml_node_first_child(K_xml_doc_element(doc)); n != nullptr;
         n = K_xml_node_next_sibling(n)) {
      const char* id = K_xml_node_attr(n, "id");
      if (id != nullptr) out.emplace_back(id, K_xml_node_text(n));
    }
    K_xml_doc_destroy(doc);
  }
  return out;
}

using Vars = std::vector<std::pair<std::string, std::string>>;

// Pairs digits as hex_bytes() does, but std::stoi throws on a pair without hex digits, so this is
// for fixed literals and not for text from a flag.
std::string unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// The test card's data: a Visa of the test range.
constexpr const char* kPan = "4761739001010010";
// The tracks repeat the number in kPan and the expiry 2512 that the keyed card reports. Change
// them together, or the events of one card will disagree. kTrack2Eq is track 2 without its start
// and end marks and with 'D' as the separator.
constexpr const char* kTrack1 = "%B4761739001010010^CARDHOLDER/TEST^2512201000000000000?";
constexpr const char* kTrack2 = ";4761739001010010=25122011143804400000?";
constexpr const char* kTrack2Eq = "4761739001010010D25122011143804400000";
constexpr const char* kKsn = "FFFF9876543210E00002";

// The encryption variables the card's event carries.
void add_encryption(const Facts& f, Vars* ev) {
  // Each variable appears only when its fact is set, and the KSN goes only with an encryption
  // type.
  if (!f.e2e.empty()) ev->emplace_back("E2EEncryptionStatus", f.e2e);
  if (!f.enctype.empty()) {
    ev->emplace_back("E2EEncType", f.enctype);
    ev->emplace_back("DUKPTP2P.KSN", kKsn);
  }
}

// The event of the card meeting the payment, by the stage: "start", "expd" or "cvv".
std::string card_event(const Facts& f, const std::string& stage) {
  // Only a keyed card depends on the stage, as its number, expiry and security code come in three
  // separate events. A swiped or chip card gives the same event at each stage.
  Vars ev = {{"response", "0"}};
  const std::string& c = f.card;
  if (c == "swipe" || c == "swipe-enc") {
    // Works on a copy, so the default encryption type for "swipe-enc" affects this event alone and
    // the caller's facts stay as they were.
    Facts g = f;
    if (c == "swipe-enc" && g.enctype.empty()) g.enctype = "4";
    add_encryption(g, &ev);
    ev.insert(ev.end(), {{"Emv.Status", "0"},
                         {"Payment.Step", "MSR"},
                         {"swipestatus", "1"},
                         {"Track1Data", kTrack1},
                         {"Track2Data", kTrack2}});
    if (c == "swipe-enc") {
      ev.emplace_back("encTrack1Data", "9F8E7D6C5B4A39281706F5E4D3C2B1A0");
      ev.emplace_back("encTrack2Data", "0A1B2C3D4E5F60718293A4B5C6D7E8F9");
    }
  } else if (c == "keyed") {
    add_encryption(f, &ev);
    ev.emplace_back("Emv.Status", "0");
    // The start stage reports the number, "expd" the expiry, and any other stage the security
    // code.
    if (stage == "start") {
      ev.insert(ev.end(), {{"Payment.Step", "ManualEntry"}, {"cnum", kPan}});
    } else if (stage == "expd") {
      ev.insert(ev.end(), {{"Payment.Step", "ExpDate"}, {"expd", "2512"}});
    } else {
      ev.insert(ev.end(), {{"Payment.Step", "CVV"}, {"CVV", "123"}});
    }
  } else {
    add_encryption(f, &ev);
    const bool cless = c == "cless";
    // This branch takes every card word that is neither swiped nor keyed. The two offline words
    // have their own status, 129 for approved and 128 for declined; the rest, contact and
    // contactless, get 130.
    const char* status = c == "approve-offline" ? "129" : c == "decline-offline" ? "128" : "130";
    ev.insert(ev.end(), {{"Emv.Status", status},
                         {"Payment.Step", cless ? "CLEMV" : "StartEMV"},
                         {"Emv.Tag.9F06", cless ? "A0000000041010" : "A0000000031010"},
                         {"Emv.Tag.9F26", "1122334455667788"},
                         {"Emv.Tag.9F27", "80"},
                         {"Emv.Tag.5A", kPan},
                         {"Emv.Tag.57", kTrack2Eq}});
    if (!f.enctype.empty()) ev.emplace_back("Emv.Tag.Encrypted.57", "00112233445566778899AABB");
    if (cless) {
      ev.emplace_back("Emv.Tag.EQ26", f.eq26);
      ev.emplace_back("Emv.Tag.9F34", "3F0000");
    }
  }
  return payment_variables(ev);
}

// A signature as the terminal sends it: a box of 200 by 100 points at resolution 10, two
// strokes.
std::string signature_hex() {
  // Ten fixed bytes come first, then the points as one bit stream, then the whole is written as
  // hex. The stream has 146 bits, which take 19 bytes, so the result is 29 bytes or 58 digits.
  std::vector<uint8_t> bytes = {0x00, 0x08, 0x00, 200, 0x00, 100, 0x00, 100, 0x00, 100};
  std::vector<bool> bits;
  // Appends the low n bits of v, highest first: put(5, 3) adds 1, 0, 1. Higher bits are silently
  // dropped, so a value must fit its width.
  auto put = [&](uint32_t v, unsigned n) {
    for (unsigned i = n; i-- > 0;) bits.push_back(((v >> i) & 1u) != 0);
  };
  // Starts a stroke: a 1 bit, then x and y in 10 bits each, 21 bits in all. Coordinates must stay
  // below 1024.
  auto absolute = [&](uint32_t x, uint32_t y) {
    put(1, 1);
    put(x, 10);
    put(y, 10);
  };
  // Continues a stroke by a step from the last point: a 0 bit, then dx and dy as 6-bit two's
  // complement, 13 bits in all. Steps must lie between -32 and 31; -4 is written as 111100.
  auto relative = [&](int dx, int dy) {
    put(0, 1);
    put(static_cast<uint32_t>(dx) & 0x3F, 6);
    put(static_cast<uint32_t>(dy) & 0x3F, 6);
  };
  // The first stroke runs from (10, 10) in five steps to (35, 25), the second from (60, 20) in
  // three steps to (48, 26). Both stay inside the box.
  absolute(10, 10);
  for (int i = 0; i < 5; ++i) relative(5, 3);
  absolute(60, 20);
  for (int i = 0; i < 3; ++i) relative(-4, 2);
  // Packs the bits into bytes, first bit highest. Past the end of the stream zeros are shifted in,
  // so the last byte here holds two real bits and six zeros.
  for (size_t i = 0; i < bits.size(); i += 8) {
    uint8_t b = 0;
    for (size_t j = 0; j < 8; ++j)
      b = static_cast<uint8_t>(b << 1 | (i + j < bits.size() && bits[i + j]));
    bytes.push_back(b);
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

// The "page" attribute of a page's events: the page's show request, as a query value.
std::string page_event_name(const std::string& page) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The characters are taken as unsigned: std::isalnum must not get a negative value, and c >> 4
  // has to stay a valid index into kHex. Anything but letters, digits, '.', '_' and '-' is
  // escaped, so the prefix becomes page%2Fshow%3Fpath%3D.
  for (unsigned char c : "page/show?path=" + page) {
    if (std::isalnum(c) || c == '.' || c == '_' || c == '-') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// Returns a view, not a copy; it is valid only while the string lives unchanged.
std::span<const uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Builds the bytes of a whole response. A null ctype leaves out the Content-Type header, and then
// `charset` has no effect. `close` only sets the Connection header; cutting the connection is up
// to the sender.
std::string http_response(int status, const char* ctype, const std::string& body, bool charset,
                          bool close) {
  K_http_msg_t* msg = K_http_response_create(status, nullptr);
  if (ctype != nullptr) {
    const std::string value = charset ? std::string(ctype) + "; charset=UTF-8" : ctype;
    K_http_msg_set_header(msg, "Content-Type", value.c_str());
  }
  K_http_msg_set_header(msg, "Connection", close ? "close" : "keep-alive");
  K_http_msg_set_body(msg, body.data(), body.size(), nullptr);
  size_t len = 0;
  char* bytes = K_http_msg_write(msg, &len);
  std::string out(bytes != nullptr ? bytes : "", len);
  std::free(bytes);
  K_http_msg_destroy(msg);
  return out;
}

}  // namespace

// Reads the flag at argv[*i] into the facts. On success *i stands on the last argument used, so
// the caller's loop still has to step past it. On failure the result is false and *error says why.
bool parse_flag(int argc, char** argv, int* i, Facts* f, std::string* error) {
  const std::string a = argv[*i];
  // Takes the next argument as the flag's value and moves *i onto it, or sets the error when the
  // command line ends here.
  auto value = [&](std::string* out) {
    if (*i + 1 >= argc) {
      *error = a + " needs a value";
      return false;
    }
    *out = unescape_arg(argv[++*i]);
    return true;
  };
  struct Text {
    const char* flag;
    std::string Facts::*field;
  };
  // Flags that simply store their text. Two names may share a field, as --print-fail and
  // --print-code do; the later one on the command line then wins. A new text flag needs a line
  // here and one in flags_usage().
  static const Text kTexts[] = {
      {"--serial", &Facts::serial},
      {"--family", &Facts::family},
      {"--mode", &Facts::mode},
      {"--platform", &Facts::platform},
      {"--pinpad", &Facts::pinpad},
      {"--fw", &Facts::fw},
      {"--l2", &Facts::l2},
      {"--date", &Facts::date},
      {"--whitelist", &Facts::whitelist},
      {"--loadid", &Facts::loadid},
      {"--silent", &Facts::silent},
      {"--drop", &Facts::drop},
      {"--mux-hello", &Facts::mux_hello},
      {"--mux-fault", &Facts::mux_fault},
      {"--print-fail", &Facts::print_fail},
      {"--button", &Facts::button},
      {"--entry", &Facts::entry},
      {"--choice", &Facts::choice},
      {"--pin", &Facts::pin},
      {"--sign", &Facts::sign},
      {"--card", &Facts::card},
      {"--print-code", &Facts::print_fail},
      {"--sig", &Facts::sig},
      {"--menu-show", &Facts::menu_show},
      {"--welcome", &Facts::welcome},
      {"--enctype", &Facts::enctype},
      {"--e2e", &Facts::e2e},
      {"--eq26", &Facts::eq26},
  };
  for (const Text& t : kTexts) {
    if (a == t.flag) return value(&(f->*t.field));
  }
  std::string v;
  if (a == "--close-after-response") {
    f->close_after_response = true;
    return true;
  }
  if (a == "--charset") {
    f->charset = true;
    return true;
  }
  if (a == "--split") {
    f->split = true;
    return true;
  }
  if (a == "--apps" || a == "--keys") {
    if (!value(&v)) return false;
    (a == "--apps" ? f->apps : f->keys) = split_pairs(v);
    return true;
  }
  if (a == "--page-events") {  // the events of whichever page is shown
    if (!value(&v)) return false;
    f->button = f->entry = f->choice = v;
    return true;
  }
  // Both count polls and allow 0 to 1000000. The *end test refuses trailing text such as "12x",
  // and an overflowing number is refused too, because strtoll returns its largest value for it.
  if (a == "--idle-polls" || a == "--card-left") {
    if (!value(&v)) return false;
    char* end = nullptr;
    const long long n = std::strtoll(v.c_str(), &end, 10);
    if (v.empty() || *end != '\0' || n < 0 || n > 1000000) {
      *error = a + " takes a number";
      return false;
    }
    (a == "--idle-polls" ? f->idle_polls : f->card_left) = n;
    return true;
  }
  // The upper limit is the largest 32-bit number, which makes the cast for mux_max below lossless.
  // The two times in milliseconds share that limit.
  if (a == "--late" || a == "--mux-max" || a == "--reboot-ms") {
    if (!value(&v)) return false;
    char* end = nullptr;
    const long long n = std::strtoll(v.c_str(), &end, 10);
    if (v.empty() || *end != '\0' || n < 0 || n > 0xFFFFFFFFLL) {
      *error = a + " takes a number";
      return false;
    }
    if (a == "--late") {
      f->late_ms = n;
    } else if (a == "--reboot-ms") {
      f->reboot_ms = n;
    } else {
      f->mux_max = static_cast<uint32_t>(n);
    }
    return true;
  }
  if (a == "--file") {
    if (!value(&v)) return false;
    // Splits at the first '=', so the path may contain further ones but the name may not. Without
    // any '=' `ok` stays false, and the error is the same as for a file that cannot be opened.
    const size_t eq = v.find('=');
    bool ok = false;
    const std::string bytes = eq != std::string::npos ? read_file(v.substr(eq + 1), &ok) : "";
    if (!ok) {
      *error = "--file takes NAME=PATH of a readable file";
      return false;
    }
    // The file is read now, while the flags are parsed; a later change on disk is not seen. The
    // same name given twice keeps the later content.
    f->files[v.substr(0, eq)] = bytes;
    return true;
  }
  *error = "unknown flag " + a;
  return false;
}

// Written by hand, apart from the table and branches in parse_flag(), so both places must change
// together.
std::string flags_usage() {
  return "epe-sim flags:\n"
         "  --serial S --family LUXE6000|LUXE8000 --mode production|development\n"
         "  --platform X.Y.Z --pinpad X.Y.Z --apps NAME=VER,... --fw V --l2 V --date TEXT\n"
         "  --keys ID=DESC,... --whitelist all|empty|custom --loadid TEXT --file NAME=PATH\n"
         "  --close-after-response --charset --silent TARGET --drop TARGET --late MS --split\n"
         "  --reboot-ms MS\n"
         "  --mux-max N --mux-hello HEX --mux-fault close-write|close-abort|bad-op\n"
         "  --print-fail CODE --button V,... --entry V,... --choice V,...\n"
         "  --pin ok|nokey|noblock|encfail|fail|never --sign ok|empty|blocked\n"
         "  --card swipe|swipe-enc|keyed|contact|cless|approve-offline|decline-offline\n"
         "  --enctype N --e2e TAn --eq26 HEX --idle-polls N --card-left N\n"
         "  --page-events V,... --menu-show C --sig HEX --print-code CODE\n"
         "  --welcome stock|custom|none\n";
}

// Hooks the simulator to the endpoint, which it does not own and which must outlive it, as the
// destructor still uses it. Without a transcript from the caller it writes to its own.
EpeSim::EpeSim(Endpoint* ep, Facts facts, Transcript* transcript, bool mux)
    : ep_(ep), facts_(std::move(facts)), transcript_(transcript), mux_(mux) {
  if (transcript_ == nullptr) transcript_ = &own_transcript_;
  timer_ = K_event_timer_add(ep_->loop(), on_timer, this);
  ep_->set_handler([this](Endpoint&, std::span<const uint8_t> b) { on_bytes(b); });
  if (mux_) {
    // Only a TCP client endpoint tells when its connection comes up, and the hello waits for that
    // moment. For other endpoints the constructor arranges no hello.
    if (auto* client = dynamic_cast<TcpClientEndpoint*>(ep_)) {
      client->set_on_state([this](bool up) {
        if (up) hello();
      });
    }
  }
}

// The byte handler and the timer both hold a pointer to this object, so they are taken away before
// it goes; otherwise a late event would call into freed memory.
EpeSim::~EpeSim() {
  ep_->set_handler(nullptr);
  K_event_timer_remove(timer_);
}

int64_t EpeSim::now() const { return K_event_loop_now_ms(ep_->loop()); }

// Opens the multiplexer dialogue, and only the first call sends. The usual hello is six bytes: the
// opcode, 01 and the largest size in four bytes, so a mux_max of 4096 gives 00 01 00 00 10 00. A
// mux_hello fact replaces all six with its own bytes.
void EpeSim::hello() {
  if (hello_sent_) return;
  hello_sent_ = true;
  std::string bytes = facts_.mux_hello.empty()
                          ? std::string{static_cast<char>(kOpHello), 0x01} + be32(facts_.mux_max)
                          : hex_bytes(facts_.mux_hello);
  ep_->send(bytes);
}

void EpeSim::use_ble(MemoryEndpoint* ep) {
  ep->set_ble_handler([this, ep](const K_io_ble_value_meta_t& meta, std::span<const uint8_t> v) {
    // A subscription is confirmed by returning its own meta marked as written, with no data. It
    // must not reach on_http(), where it would count as request bytes.
    if (meta.write_type == K_IO_BLE_WRITE_SUBSCRIBE) {
      K_io_ble_value_meta_t confirm = meta;
      confirm.read_type = K_IO_BLE_READ_WRITTEN;
      ep->send_ble(confirm, {});
      return;
    }
    // BLE writes go straight to the HTTP reader, past the multiplexer. The replies still leave
    // through ep_.
    on_http(v);
  });
}

void EpeSim::on_bytes(std::span<const uint8_t> bytes) {
  if (mux_) {
    on_mux(bytes);
  } else {
    on_http(bytes);
  }
}

// Gathers bytes until a whole frame is there, since a read may end anywhere. The host's hello
// comes first, then acknowledgements and data frames.
void EpeSim::on_mux(std::span<const uint8_t> bytes) {
  mux_in_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!hello_answered_) {
    // The host's hello is taken as six bytes whatever they hold. Until all six are there nothing
    // is consumed.
    if (mux_in_.size() < 6) return;
    mux_in_.erase(0, 6);
    hello_answered_ = true;
    // The multiplexer faults are sent once, right after the host's hello, before any request is
    // read.
    if (facts_.mux_fault == "close-write") {
      ep_->send(std::string{static_cast<char>(kOpClose), 0, 2});
    } else if (facts_.mux_fault == "close-abort") {
      ep_->send(std::string{static_cast<char>(kOpClose), 0, 3});
    } else if (facts_.mux_fault == "bad-op") {
      ep_->send(std::string{0x09});
    }
  }
  for (;;) {
    if (mux_in_.empty()) return;
    const auto op = static_cast<uint8_t>(mux_in_[0]);
    // The host's acknowledgements are two bytes, opcode and id. They are dropped, as sending here
    // does not wait for them.
    if (op == kOpAck) {
      if (mux_in_.size() < 2) return;
      mux_in_.erase(0, 2);
      continue;
    }
    // A data frame has an opcode, an id, a four-byte length and the payload: 01 07 00 00 00 03 and
    // three more bytes make a frame of nine. An incomplete frame stays in the buffer for the next
    // call.
    if (op != kOpDataOut || mux_in_.size() < 6) return;
    const uint32_t len = read_be32(mux_in_, 2);
    // The length is widened before the addition. In 32 bits 6 + 0xFFFFFFFF would wrap to 5, and
    // the frame would seem complete.
    if (mux_in_.size() < 6 + size_t{len}) return;
    // Kept because the acknowledgement and the reply frames written by send_wire() must carry the
    // id of the request they belong to.
    out_id_ = static_cast<uint8_t>(mux_in_[1]);
    request_.append(mux_in_, 6, len);
    mux_in_.erase(0, 6 + size_t{len});
    // Sent before the request is handled, so the host sees its data acknowledged ahead of the
    // answer.
    ep_->send(std::string{static_cast<char>(kOpAck), static_cast<char>(out_id_)});
    // Hands on one frame's payload. A request spread over several frames is joined in on_http(),
    // so request_ can be emptied after each.
    on_http(std::span(reinterpret_cast<const uint8_t*>(request_.data()), request_.size()));
    request_.clear();
  }
}

// Adds the bytes to in_ and handles every whole request found there, so one request may come in
// pieces and several may come in one read. The rest waits for the next call.
void EpeSim::on_http(std::span<const uint8_t> bytes) {
  in_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  for (;;) {
    K_http_msg_t* msg = nullptr;
    size_t used = 0;
    char err[128] = "";
    const int rc = K_http_parse(K_HTTP_REQUEST, in_.data(), in_.size(), nullptr, 0, &msg, &used,
                                err, sizeof err);
    if (rc == K_HTTP_NEED_MORE) return;
    // After a malformed request there is no telling where the next one starts, so the buffer is
    // dropped, 400 is sent and the connection is closed.
    if (rc != K_HTTP_COMPLETE) {
      in_.clear();
      send_now(http_response(400, nullptr, "", false, true));
      ep_->disconnect();
      return;
    }
    // The request's exact bytes are copied for the scenario rules and then taken off the buffer
    // before handle() runs, because handle() may empty in_ itself.
    const std::string raw = in_.substr(0, used);
    in_.erase(0, used);
    size_t blen = 0;
    const uint8_t* b = K_http_msg_body(msg, &blen);
    const std::string body(reinterpret_cast<const char*>(b), b != nullptr ? blen : 0);
    handle(K_http_method_name(K_http_msg_method(msg)), K_http_msg_target(msg), K_http_msg_path(msg),
           K_http_msg_query(msg), body, raw);
    K_http_msg_destroy(msg);
  }
}

void EpeSim::handle(const std::string& method, const std::string& target, const std::string& path,
                    const std::string& query_text, const std::string& body,
                    const std::string& raw) {
  // A restarting terminal takes nothing: the connection goes unanswered.
  if (back_at() != 0) {
    // Requests already received behind this one are dropped with the connection, so the loop in
    // on_http() does not go on to handle them.
    in_.clear();
    ep_->disconnect();
    return;
  }
  const std::string line = method + " " + target;
  transcript_->host(now(), as_bytes(line));
  targets_.push_back(target);
  // Scenario rules come first and see the raw bytes. A matched request gets the rule's reply,
  // silence or drop; it is not added to kept_ and never reaches answer(), so it changes no
  // payment, page or file state.
  if (scenario_ != nullptr) {
    if (Rule* rule =
            scenario_->match(std::span(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()))) {
      switch (rule->act) {
        case Act::kSilent:
          return;
        case Act::kDrop:
          respond("", rule->delay_ms, true);
          return;
        default:
          respond(std::string(rule->reply.begin(), rule->reply.end()), rule->delay_ms, false);
          return;
      }
    }
  }
  // Strips the CGI prefix, so "/cgi-bin/payment/start" is compared as "payment/start". A path
  // without the prefix is compared whole.
  const std::string under = path.rfind(kCgi, 0) == 0 ? path.substr(std::strlen(kCgi)) : path;
  for (const char* kept :
       {"package/", "platform/date/set", "epos/service.cgi", "platform/restart", "variable/set"}) {
    // Requests that change the terminal are remembered with their bodies. This comes before the
    // silence and drop tests, so a request that gets no answer is recorded too.
    if (under.rfind(kept, 0) == 0) kept_.push_back(Kept{target, body});
  }
  // Over BLE this request starts the pairing; the terminal does not answer it.
  if (under == "sdk/device/model") return;
  // The silent text is a prefix: "payment/" silences every payment request, "payment/pin" only
  // those starting with it. It must be tested for empty first, since an empty prefix matches
  // everything. The drop test below works the same way.
  if (all_silent_ || (!facts_.silent.empty() && under.rfind(facts_.silent, 0) == 0)) return;
  if (!facts_.drop.empty() && under.rfind(facts_.drop, 0) == 0) {
    respond("", facts_.late_ms, true);
    return;
  }
  int status = 200;
  // Cleared for each request, since answer() sets it only for polls that find nothing. It adds to
  // the general delay: with late_ms 200 and an empty page poll of timeout=5 the reply leaves after
  // 5200 ms.
  answer_delay_ = 0;
  const std::string bytes = answer(method, under, query_args(query_text), body, &status);
  respond(bytes, facts_.late_ms + answer_delay_, false);
}

std::string EpeSim::file(const std::string& path, bool* found) const {
  *found = true;
  // Files given by flag or stored by file/put come first, so they replace the built-in ones of the
  // same path.
  if (auto it = facts_.files.find(path); it != facts_.files.end()) return it->second;
  if (path == "pinpad/files/CardRanges.xml") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><card_ranges/>";
  }
  if (path == "pinpad/files/WhiteList.xml") return whitelist_xml(facts_.whitelist);
  if (path == "pinpad/files/EMV_CONF.XML") {
    std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><EMV_CONF>";
    // The load id element is written only when there is an id, so a host can tell a loaded
    // terminal from a factory one.
    if (!facts_.loadid.empty()) body += "<Halvani><loadid>" + facts_.loadid + "</loadid></Halvani>";
    body +=
        "<EMVTables><Tags comment=\"terminal tags\"><Tag name=\"9F1A\" value=\"0124\"/></Tags>"
        "<AIDList><APP AID=\"A0000000031010\" comment=\"factory\"/></AIDList>"
        "<ApprovedConfigurations/><EmvResponses><Event Name=\"startemv\" Variables=\"x\"/>"
        "</EmvResponses></EMVTables>";
    return body + "</EMV_CONF>";
  }
  // Matches the last 17 characters, the length of "files/Welcome.png", so any directory in front
  // will do. The size is tested first because size() - 17 would wrap on a shorter path and make
  // compare() throw. With "none" the file counts as not found.
  if (path.size() >= 17 && path.compare(path.size() - 17, 17, "files/Welcome.png") == 0 &&
      facts_.welcome != "none") {
    // The stock image is known by its checksum; these bytes carry it.
    return facts_.welcome == "stock" ? unhex("89504e470d0a1a0a73746f636b2077656c636f6d65b12819cb")
                                     : std::string("\x89PNG\r\n\x1a\nmerchant's own", 22);
  }
  *found = false;
  return {};
}

// Compares the path with each known command and carries out its effect on the simulated state.
// Commands that also ask for POST fall through to the final 404 when another method is used.
std::string EpeSim::answer(const std::string& method, const std::string& path,
                           const std::map<std::string, std::string>& query, const std::string& body,
                           int* status) {
  const bool cs = facts_.charset;
  const bool close = facts_.close_after_response;
  auto ok = [&](const char* ctype, const std::string& text) {
    return http_response(200, ctype, text, cs, close);
  };
  // Gives an empty string for a missing argument; atoll turns that into 0, so a poll without a
  // timeout is not held back.
  auto arg = [&](const char* name) {
    auto it = query.find(name);
    return it != query.end() ? it->second : std::string();
  };
  if (path == "platform/sysinfo") return ok("application/json", sysinfo_json(facts_));
  if (path == "platform/date/get") return ok("text/plain", facts_.date);
  if (path == "platform/key") return ok(kXml, keys_xml(facts_));
  if (path == "page/event") {
    // The page last shown decides which prepared values are reported: buttons, an entry or a menu
    // choice. Other pages have none.
    const std::string* values = nullptr;
    if (page_.find("TwoButton.html") != std::string::npos) values = &facts_.button;
    if (page_.find("VariableNumber.html") != std::string::npos) values = &facts_.entry;
    if (page_.find("Menu.html") != std::string::npos) values = &facts_.choice;
    // Values are reported once for each showing of a page. Otherwise the poll is held for its
    // whole timeout, given here in seconds, so timeout=5 waits 5000 ms before the "no event"
    // reply.
    if (values == nullptr || values->empty() || events_sent_) {
      answer_delay_ = std::atoll(arg("timeout").c_str()) * 1000;
      return ok(kXml, kNoEvent);
    }
    events_sent_ = true;
    std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><response>";
    size_t at = 0;
    // The test is <= so that an empty last value counts: "A," gives an event for A and one with an
    // empty value. For "A" alone `at` ends at 2, past the size of 1, and the loop stops after one.
    while (at <= values->size()) {
      size_t comma = values->find(',', at);
      if (comma == std::string::npos) comma = values->size();
      body += "<event page=\"" + page_event_name(page_) + "\"><value>" +
              values->substr(at, comma - at) + "</value></event>";
      at = comma + 1;
    }
    return ok(kXml, body + "</response>");
  }
  if (path == "page/show") {
    // Showing a page, even the same one again, makes its events available once more.
    page_ = arg("path");
    events_sent_ = false;
    // The menu page answers its showing with one digit.
    if (page_.find("Menu.html") != std::string::npos) return ok("text/plain", facts_.menu_show);
    return ok(kXml, kOk);
  }
  if (path == "payment/clear") {
    payment_event_.clear();
    idle_left_ = 0;
    return ok(kXml, kOk);
  }
  if (path == "payment/start" && method == "POST") {
    // A new payment starts its count of empty polls afresh and forgets a card removal still being
    // waited for. With no card set no event is prepared, so polls run into their timeout.
    start_vars_ = posted_vars(body);
    idle_left_ = facts_.idle_polls;
    removal_left_ = -1;
    if (!facts_.card.empty()) payment_event_ = card_event(facts_, "start");
    return ok(kXml, kOk);
  }
  if (path == "payment/expd" || path == "payment/cvv") {
    // Replaces the pending event with that of the next entry step. For a card that is not keyed it
    // repeats the card's start event.
    payment_event_ = card_event(facts_, path == "payment/expd" ? "expd" : "cvv");
    return ok(kXml, kOk);
  }
  if (path == "payment/complete" && method == "POST") {
    // The host's variables are only recorded; the completion event is the same whatever they say.
    complete_vars_ = posted_vars(body);
    payment_event_ = payment_variables({{"response", "0"},
                                        {"Emv.Status", "129"},
                                        {"Payment.Step", "CompleteEMV"},
                                        {"Emv.Tag.9F26", "8877665544332211"},
                                        {"Emv.Tag.9F27", "40"}});
    return ok(kXml, kOk);
  }
  if (path == "payment/remove") {
    payment_event_.clear();
    // With no card left in the reader the reply is 4 at once and no event follows. Otherwise the
    // removal is reported by a later payment/event poll, after card_left polls.
    if (facts_.card_left <= 0) return ok(kXml, "<response>4</response>");
    removal_left_ = facts_.card_left;
    return ok(kXml, kOk);
  }
  if (path == "payment/pin") {
    if (facts_.pin == "never") return ok(kXml, kOk);  // the customer never enters it
    std::vector<std::pair<std::string, std::string>> ev = {{"response", "0"}};
    // "nokey" and "noblock" still report a successful PIN but leave out the KSN or the PIN block,
    // to show how a host copes with half the data. Other words report a failure, with -1 for
    // "encfail" and 0 for the rest.
    if (facts_.pin == "ok" || facts_.pin == "nokey" || facts_.pin == "noblock") {
      ev.emplace_back("pinstatus", "1");
      if (facts_.pin != "nokey") ev.emplace_back("ksn", "FFFF9876543210E00001");
      if (facts_.pin != "noblock") ev.emplace_back("encryptedpin", "1A2B3C4D5E6F7081");
    } else {
      ev.emplace_back("pinstatus", facts_.pin == "encfail" ? "-1" : "0");
    }
    payment_event_ = payment_variables(ev);
    return ok(kXml, kOk);
  }
  if (path == "payment/signature") {
    if (facts_.sign == "blocked") return ok(kXml, "<response>1</response>");
    // An empty signature still gives an event, with an empty "sig". Otherwise the signature given
    // by flag is used, or the drawn one when there is none.
    payment_event_ = payment_variables({{"response", "0"},
                                        {"sig", facts_.sign == "empty" ? ""
                                                : facts_.sig.empty()   ? signature_hex()
                                                                       : facts_.sig}});
    return ok(kXml, kOk);
  }
  if (path == "payment/event") {
    // Counts polls down: with card_left 3 the first two go on to the tests below and the third
    // reports the removal. Setting -1 ends the count, so it is reported once.
    if (removal_left_ > 0 && --removal_left_ == 0) {
      removal_left_ = -1;
      return ok(kXml, payment_variables({{"response", "0"}, {"Payment.Step", "RemoveCard"}}));
    }
    // Idle polls come before the pending event, so the card seems to arrive only after that many
    // timeouts. Unlike page/event, the timeout here is already in milliseconds.
    if (idle_left_ > 0) {
      --idle_left_;
      answer_delay_ = std::atoll(arg("timeout").c_str());
      *status = 408;
      return http_response(408, nullptr, "", cs, close);
    }
    if (payment_event_.empty()) {
      answer_delay_ = std::atoll(arg("timeout").c_str());
      *status = 408;
      return http_response(408, nullptr, "", cs, close);
    }
    // An event is delivered once: it is copied out and cleared, and the next poll finds nothing
    // until another request prepares one.
    const std::string reply = payment_event_;
    payment_event_.clear();
    return ok(kXml, reply);
  }
  if (path == "variable/delete") {
    // The argument names are the variables to delete; their values are ignored, and unknown names
    // do no harm.
    for (const auto& [name, v] : query) vars_.erase(name);
    return ok(kXml, kOk);
  }
  if (path == "variable/set" && method == "POST") {
    if (K_xml_doc_t* doc = K_xml_parse(body.data(), body.size(), nullptr, 0)) {
      K_xml_node_t* root = K_xml_doc_element(doc);
      for (K_xml_node_t* n = K_xml_node_first_child(root); n != nullptr;
           n = K_xml_node_next_sibling(n)) {
        const char* id = K_xml_node_attr(n, "id");
        if (id != nullptr) vars_[id] = K_xml_node_text(n);
      }
      K_xml_doc_destroy(doc);
    }
    return ok(kXml, kOk);
  }
  if (path == "file/get") {
    bool found = false;
    const std::string bytes = file(arg("path"), &found);
    if (!found) {
      *status = 404;
      return http_response(404, kXml, "", cs, close);
    }
    return ok(kBinary, bytes);
  }
  if (path == "epos/service.cgi" && method == "POST") {
    // The text is recorded even when the reply will report a print failure, so printed_ holds what
    // was asked for and not what came out.
    if (K_xml_doc_t* doc = K_xml_parse(body.data(), body.size(), nullptr, 0)) {
      printed_.push_back(K_xml_node_text(K_xml_node_child(K_xml_doc_element(doc), "text")));
      K_xml_doc_destroy(doc);
    }
    const std::string reply = facts_.print_fail.empty() ? "<response success=\"true\" code=\"\"/>"
                                                        : "<response success=\"false\" code=\"" +
                                                              facts_.print_fail + "\"/>";
    return ok(kXml, reply);
  }
  if (path == "platform/date/set") {
    facts_.date = arg("date");
    return ok(kXml, kOk);
  }
  if (path == "platform/restart") {
    // Only marks the restart. send_now() acts on it after the reply has been written, so the host
    // still gets its answer.
    restart_ = true;
    return ok(kXml, kOk);
  }
  if (path == "package/clear") {
    staged_.clear();
    return ok(kXml, kOk);
  }
  if (path == "package/load" && method == "POST") {
    // Only the file name is staged; the package's bytes are in kept_, which handle() filled.
    staged_.push_back(arg("fileName"));
    return ok(kXml, kOk);
  }
  if (path == "package/install") {
    // Installs the whole staged list in load order and then restarts. The staged names stay until
    // package/clear, so a second install without one repeats them.
    installed_ = staged_;
    restart_ = true;
    return ok(kXml, kOk);
  }
  if (path == "file/put" && method == "POST") {
    // Stored among the facts' files, so a later file/get of this path returns these bytes, also in
    // place of a built-in file.
    facts_.files[arg("path")] = body;
    return ok(kXml, kOk);
  }
  *status = 404;
  return http_response(404, nullptr, "", cs, close);
}

// Sends at once only when there is no delay and nothing is queued. Behind a waiting reply even an
// undelayed one is queued, because HTTP answers must keep the order of their requests.
void EpeSim::respond(std::string bytes, int64_t delay_ms, bool drop) {
  if (delay_ms <= 0 && later_.empty()) {
    if (drop) {
      ep_->disconnect();
    } else {
      send_now(bytes);
    }
    return;
  }
  later_.push_back(Later{now() + delay_ms, std::move(bytes), drop});
  // A running timer is already set for the front of the queue, which a new entry at the back does
  // not change.
  if (!K_event_timer_get_status(timer_)) {
    K_event_timer_start(timer_, std::max<int64_t>(0, later_.front().due - now()));
  }
}

// Sends what is due from the front of the queue and sets the timer for the next entry. An entry
// due earlier than the one before it waits for it, which keeps the order.
void EpeSim::on_timer(K_event_loop_t*, int, K_io_t*, void* arg) {
  auto* self = static_cast<EpeSim*>(arg);
  K_event_timer_stop(self->timer_);
  while (!self->later_.empty() && self->later_.front().due <= self->now()) {
    // Moved out and popped before it is sent, because send_now() may itself add a restart's drop
    // to the queue.
    Later l = std::move(self->later_.front());
    self->later_.pop_front();
    if (l.drop) {
      self->ep_->disconnect();
    } else {
      self->send_now(l.bytes);
    }
  }
  if (!self->later_.empty()) {
    K_event_timer_start(self->timer_, std::max<int64_t>(0, self->later_.front().due - self->now()));
  }
}

// Writes a reply to the wire and logs it as its status and body length, such as "200 57". The
// parse serves the log only: bytes that are no valid response, as a scenario may supply, are
// logged as "?" and still sent.
void EpeSim::send_now(const std::string& bytes) {
  K_http_msg_t* msg = nullptr;
  size_t used = 0;
  size_t len = 0;
  std::string line = "?";
  if (K_http_parse(K_HTTP_RESPONSE, bytes.data(), bytes.size(), nullptr, K_HTTP_PARSE_AT_EOF, &msg,
                   &used, nullptr, 0) == K_HTTP_COMPLETE) {
    K_http_msg_body(msg, &len);
    line = std::to_string(K_http_msg_status(msg)) + " " + std::to_string(len);
  }
  K_http_msg_destroy(msg);
  transcript_->device(now(), as_bytes(line));
  send_wire(bytes);
  // In multiplexer mode the connection stays up, since it is the shared link and not the
  // connection of one request.
  if (facts_.close_after_response && !mux_) ep_->disconnect();
  // A terminal that restarts goes away a moment after it answered.
  if (restart_) {
    // Cleared first so that one request causes one restart. The connection drops after kRestartMs
    // and the terminal is back reboot_ms later: with reboot_ms 5000 that is 1000 ms and 6000 ms
    // after the answer.
    restart_ = false;
    later_.push_back(Later{now() + kRestartMs, "", true});
    back_at_ = now() + kRestartMs + facts_.reboot_ms;
    if (!K_event_timer_get_status(timer_)) {
      K_event_timer_start(timer_, std::max<int64_t>(0, later_.front().due - now()));
    }
  }
}

// With `split` set the reply goes out in two writes, 7 bytes as 3 and 4, to make the host join
// them. A single byte cannot be halved and goes whole.
void EpeSim::send_wire(const std::string& bytes) {
  std::vector<std::string> pieces;
  if (facts_.split && bytes.size() > 1) {
    pieces = {bytes.substr(0, bytes.size() / 2), bytes.substr(bytes.size() / 2)};
  } else {
    pieces = {bytes};
  }
  for (const std::string& p : pieces) {
    if (mux_) {
      // Each piece gets a frame of its own with its own length, so a piece of 300 bytes starts
      // with 02, the id and 00 00 01 2C.
      ep_->send(std::string{static_cast<char>(kOpDataIn), static_cast<char>(out_id_)} +
                be32(p.size()) + p);
    } else {
      ep_->send(p);
    }
  }
}

}  // namespace devsim::epe
