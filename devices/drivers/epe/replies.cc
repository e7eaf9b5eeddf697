/*
 * Builds the requests that drive a terminal's CGI interface and turns the replies into
 * dictionaries, states and texts. On the way out, percent_encode serves with_query, and
 * build_request writes the final bytes. On the way in, read_response frames one HTTP message from
 * the unread bytes, and the XML, JSON and plain-text readers then pass each pair they find to
 * add_pair, which fills the key dictionary and, for EMV tag keys, the TLV set. Further functions
 * judge single documents, prepare display texts and mask values for dumps. Nothing is kept between
 * calls: the functions share constant tables only, and results land in return values or in objects
 * of the caller.
 */
#include "drivers/epe/replies.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "drivers/epe/profile.h"
#include "kbase/ascii.hpp"
#include "kbase/http.h"
#include "ktlv/tlv.h"

namespace kd::epe {
namespace {

constexpr std::string_view kCgi = "/cgi-bin/";
constexpr std::string_view kTagPrefix = "Emv.Tag.";
// This begins with kTagPrefix, so a key that matches it matches both. Code that tells the two
// apart must test this longer prefix too, as add_pair and masked_name do.
constexpr std::string_view kEncryptedTagPrefix = "Emv.Tag.Encrypted.";
constexpr int kJsonDepth = 4;  // levels below the top that are descended into
constexpr size_t kLinesKept = 6;
// Size of the buffer that receives the TLV set's reason for refusing a tag, terminator included.
constexpr size_t kSkipReasonMax = 256;

// Variables the driver's screens set, removed by the reset.
constexpr const char* kScreenVariables[] = {"Message",        "BottomMessage", "BottomMessageOn",
                                            "dollarAmount",   "form.Title",    "PromptNum",
                                            "NumberTemplate", "LanguageCode"};

// Tags the terminal sends as text, and tags of compressed numeric format.
constexpr const char* kAsciiTags[] = {"50", "9F12", "5F20"};
constexpr const char* kCompressedNumericTags[] = {"5A", "9F20"};

// Names whose values never reach a dump.
constexpr const char* kMaskedNames[] = {
    "Track1Data", "Track2Data", "encTrack1Data", "encTrack2Data", "cnum",     "encAccountNumber",
    "CVV",        "encCVV",     "expd",          "encryptedpin",  "password", "sig"};
// Bare tag names, compared without regard to case. masked_name strips either tag prefix before it
// looks here, so one entry covers the plain key, the encrypted key and the tag alone.
constexpr const char* kMaskedTags[] = {"56", "57",   "5A",   "5F20", "5F24",
                                       "99", "9F1F", "9F20", "9F6B"};

// Words shown in upper case in display texts.
constexpr const char* kUpperWords[] = {"EBT", "OK", "SVP", "PF", "POS", "PIN", "NIP"};

// Lets unique_ptr release a node set on every return path, including the early returns in
// page_events, whitelist_state and key_slots.
struct XmlSetFree {
  void operator()(K_xml_nodeset_t* s) const { K_xml_nodeset_destroy(s); }
};
using NodeSet = std::unique_ptr<K_xml_nodeset_t, XmlSetFree>;

// Searches from the document node. The result can be null, so callers test the pointer before they
// count its nodes.
NodeSet xpath(K_xml_doc_t* doc, const char* expr) {
  return NodeSet(K_xml_xpath(K_xml_doc_node(doc), expr, 0, nullptr, 0));
}

bool in_list(std::string_view name, std::span<const char* const> list) {
  return std::any_of(list.begin(), list.end(), [&](const char* n) { return k::iequals(name, n); });
}

// Takes an unsigned char because std::isalnum is undefined for negative values, which a plain char
// above 0x7F can have.
bool is_unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/' || c == ':';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A URL query value: %XX bytes and '+' for a blank; false for a bad escape.
bool query_decode(std::string_view text, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      *out += ' ';
    } else if (c == '%') {
      // Both hex digits must lie inside the text: "%4" has size 2, so i + 2 is 2 and the escape is
      // refused, while "%41" has size 3 and passes.
      if (i + 2 >= text.size()) return false;
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi < 0 || lo < 0) return false;
      *out += static_cast<char>(hi * 16 + lo);
      // Skips the two digits; the loop's own increment then steps past the last of them.
      i += 2;
    } else {
      *out += c;
    }
  }
  return true;
}

// Returns a view into the argument's storage, so the result lives only as long as that text. Blank
// input gives an empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Walks one object and calls itself for nested ones, building the dotted key on the way:
// {"a":{"b":1}} yields "a.b" = "1". Scalars end in add_pair, so an empty string value is dropped
// there.
void flatten(const K_json_node_t* obj, const std::string& prefix, int depth, K_hash_dict_t* kvs,
             K_hash_dict_t* tags, std::vector<std::string>* skipped) {
  const size_t n = K_json_node_size(obj);
  for (size_t i = 0; i < n; ++i) {
    const char* name = nullptr;
    const K_json_node_t* v = K_json_node_child(obj, i, &name);
    if (name == nullptr) continue;
    const std::string key = prefix.empty() ? std::string(name) : prefix + "." + name;
    switch (K_json_node_type(v)) {
      case K_JSON_OBJECT:
        // The top object has depth 0 and objects down to depth 4 are read, so the longest key has
        // five parts, as in "a.b.c.d.e". An object nested deeper is left out without an error,
        // which also bounds the recursion.
        if (depth < kJsonDepth) flatten(v, key, depth + 1, kvs, tags, skipped);
        break;
      case K_JSON_STRING: {
        size_t len = 0;
        const char* s = K_json_node_string(v, &len);
        add_pair(kvs, tags, key, std::string_view(s, len), skipped);
        break;
      }
      case K_JSON_INT:
      case K_JSON_REAL:
      case K_JSON_BOOL: {
        size_t len = 0;
        // Numbers and booleans are rendered as text in memory that this function must free.
        // add_pair runs before the free because it is given only a view of it.
        char* text = K_json_node_as_text(v, &len);
        if (text != nullptr) add_pair(kvs, tags, key, std::string_view(text, len), skipped);
        std::free(text);
        break;
      }
      // Arrays and nulls yield no pairs.
      default:
        break;
    }
  }
}

// True at the end of the text or before a blank or punctuation mark, so strdup_nice accepts "PIN:"
// and "PIN" but not the start of "pint".
bool word_end(std::string_view s, size_t at) {
  if (at >= s.size()) return true;
  const auto c = static_cast<unsigned char>(s[at]);
  return std::isspace(c) || std::ispunct(c);
}

}  // namespace

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes. A blank becomes
// "%20" and a plus sign "%2b", so neither depends on the '+' rule of query strings and
// query_decode restores both.
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char ch : text) {
    // Without the cast a negative char would make c >> 4 negative and index before the start of
    // kHex.
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// Encodes names and values but copies the path as it is, so a path that needs escapes must arrive
// with them. With {a, "1 2"} and {b, "3"}, "p" becomes "p?a=1%202&b=3".
std::string with_query(std::string_view path, const Pairs& query) {
  std::string out(path);
  char sep = '?';
  for (const auto& [name, value] : query) {
    out += sep;
    out += percent_encode(name);
    out += '=';
    out += percent_encode(value);
    sep = '&';
  }
  return out;
}

std::string cgi_path(std::string_view path) {
  if (k::istarts_with(path, kCgi)) return std::string(path);
  std::string out(kCgi);
  out.append(path);
  return out;
}

// The names are appended unescaped, which works because each entry of kScreenVariables consists of
// letters and at most a dot. A name with other characters would have to go through percent_encode.
std::string delete_vars_path() {
  std::string out = "variable/delete";
  char sep = '?';
  for (const char* name : kScreenVariables) {
    out += sep;
    out += name;
    sep = '&';
  }
  return out;
}

// Writes one "set" element per pair, in the order given. The result is empty if the writer returns
// no text.
std::string variables_xml(const Pairs& vars, const Pairs& tags) {
  K_xml_doc_t* doc = K_xml_doc_create();
  K_xml_node_t* root = K_xml_node_add_element(K_xml_doc_node(doc), "variable");
  auto add = [&](const std::string& id, const std::string& value) {
    K_xml_node_t* set = K_xml_node_add_element(root, "set");
    K_xml_node_set_attr(set, "id", id.c_str());
    // An empty value still gets its "set" element, only without text, so the variable is named in
    // the request instead of being left out.
    if (!value.empty()) K_xml_node_add_text(set, value.c_str());
  };
  for (const auto& [id, value] : vars) add(id, value);
  for (const auto& [tag, value] : tags) add(std::string(kTagPrefix) + tag, value);
  size_t len = 0;
  char* text = K_xml_write(K_xml_doc_node(doc), K_XML_WRITE_DECLARATION, &len);
  std::string out = text != nullptr ? std::string(text, len) : std::string();
  std::free(text);
  K_xml_doc_destroy(doc);
  return out;
}

// Each step runs only while the earlier ones succeeded, and all paths after creation meet at the
// single destroy below. A caller recognises failure by the empty string.
std::string build_request(int method, std::string_view target, const K_hash_dict_t* headers,
                          const char* user_agent, std::string_view body) {
  // The target is a view that need not end in a zero byte, while the request constructor takes a C
  // string.
  const std::string t(target);
  K_http_msg_t* msg = K_http_request_create(method, t.c_str());
  if (msg == nullptr) return {};
  bool ok = headers == nullptr || K_http_msg_add_headers(msg, headers);
  if (ok && user_agent != nullptr && user_agent[0] != '\0') {
    ok = K_http_msg_set_header(msg, "User-Agent", user_agent);
  }
  if (ok && !body.empty()) ok = K_http_msg_set_body(msg, body.data(), body.size(), nullptr);
  std::string out;
  if (ok) {
    size_t len = 0;
    char* bytes = K_http_msg_write(msg, &len);
    if (bytes != nullptr) out.assign(bytes, len);
    std::free(bytes);
  }
  K_http_msg_destroy(msg);
  return out;
}

// Can be called again with a longer buffer while the state is kNeedMore, since it keeps nothing
// from the previous attempt. On kComplete the caller drops `used` bytes, and what follows them
// belongs to the next message.
Response read_response(std::span<const uint8_t> bytes) {
  Response r;
  const K_http_limits_t limits{kMaxHeadBytes, kMaxBodyBytes};
  K_http_msg_t* msg = nullptr;
  char err[256] = "";
  const int rc = K_http_parse(K_HTTP_RESPONSE, bytes.data(), bytes.size(), &limits, 0, &msg,
                              &r.used, err, sizeof err);
  // The default state of Response is already kNeedMore, so an incomplete message needs no further
  // fields.
  if (rc == K_HTTP_NEED_MORE) return r;
  if (rc != K_HTTP_COMPLETE) {
    r.state = Response::State::kError;
    r.error = err;
    // The reader names a size over its limits so.
    r.oversize = r.error.find(" over ") != std::string::npos;
    return r;
  }
  r.state = Response::State::kComplete;
  r.http_status = K_http_msg_status(msg);
  r.reason = K_http_msg_reason(msg);
  const char* ctype = K_http_msg_header(msg, "Content-Type");
  // A missing header is treated as an empty type name, and the conversion decides which type that
  // is.
  r.content_type = content_type_from_string(trim(ctype != nullptr ? ctype : ""));
  const char* conn = K_http_msg_header(msg, "Connection");
  r.close = conn != nullptr && k::istarts_with(trim(conn), "close");
  size_t len = 0;
  const uint8_t* body = K_http_msg_body(msg, &len);
  // A null body pointer gets length 0, so the view is empty whatever `len` holds.
  std::string_view b(reinterpret_cast<const char*>(body), body != nullptr ? len : 0);
  if (r.content_type == kPlain || r.content_type == kBinary) b = strip_bom(b);
  // The view points into the message, so the copy has to be made before the message is destroyed.
  r.body.assign(b);
  K_http_msg_destroy(msg);
  return r;
}

// Returns a view into `body` and copies nothing. The comparisons are strict, so a body that
// consists of the mark alone comes back unchanged.
std::string_view strip_bom(std::string_view body) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  // The three mark bytes EF BB BF, each read as a Latin-1 character and encoded as UTF-8 again: EF
  // gives C3 AF, BB gives C2 BB, BF gives C2 BF.
  constexpr std::string_view kBomTwice = "\xC3\xAF\xC2\xBB\xC2\xBF";
  if (body.size() > kBom.size() && body.substr(0, kBom.size()) == kBom) {
    return body.substr(kBom.size());
  }
  if (body.size() > kBomTwice.size() && body.substr(0, kBomTwice.size()) == kBomTwice) {
    return body.substr(kBomTwice.size());
  }
  return body;
}

// The common end of the XML, JSON and text readers. The dictionary gets the pair first, so a tag
// that the TLV set refuses can still be looked up by its full key. Both `tags` and `skipped` may
// be null; then that part is left out.
void add_pair(K_hash_dict_t* kvs, K_hash_dict_t* tags, std::string_view key, std::string_view value,
              std::vector<std::string>* skipped) {
  if (key.empty() || value.empty()) return;
  K_hash_dict_insert_len(kvs, key.data(), key.size(), value.data(), value.size());
  if (!k::istarts_with(key, kTagPrefix) || k::istarts_with(key, kEncryptedTagPrefix)) {
    return;
  }
  if (tags == nullptr) return;
  const std::string tag(key.substr(kTagPrefix.size()));
  // The TLV calls take C strings, while the views need not end in a zero byte.
  const std::string v(value);
  char err[kSkipReasonMax] = "";
  bool ok;
  // The lists choose how the value text is converted. A tag in neither list takes the binary path,
  // so a new text or compressed numeric tag has to be added to its list.
  if (in_list(tag, kAsciiTags)) {
    ok = K_tlv_tag_insert_ascii(tags, tag.c_str(), v.c_str(), err, sizeof err);
  } else if (in_list(tag, kCompressedNumericTags)) {
    ok = K_tlv_tag_insert_cnumber(tags, tag.c_str(), v.c_str(), err, sizeof err);
  } else {
    ok = K_tlv_tag_insert_binary(tags, tag.c_str(), v.c_str(), err, sizeof err);
  }
  if (!ok && !k::istarts_with(tag, "EQ") && skipped != nullptr) {
    // dump_value gets the bare tag here, not the full key; masked_name knows both forms, so a
    // refused "5A" shows only its length.
    skipped->push_back("emv skip: " + tag + "=" + dump_value(tag, v) + ", because: " + err);
  }
}

void xml_pairs(K_xml_doc_t* doc, K_hash_dict_t* kvs, K_hash_dict_t* tags,
               std::vector<std::string>* skipped) {
  if (doc == nullptr) return;
  if (NodeSet set = xpath(doc, "//*[@id]")) {
    for (size_t i = 0; i < K_xml_nodeset_count(set.get()); ++i) {
      K_xml_node_t* n = K_xml_nodeset_node(set.get(), i);
      const char* id = K_xml_node_attr(n, "id");
      if (id != nullptr) add_pair(kvs, tags, id, K_xml_node_text(n), skipped);
    }
  }
  // These two are looked up by element name. An element with such an id, or a value already in the
  // dictionary, wins over the lookup.
  for (const char* name : {"response", "responseText"}) {
    if (K_hash_dict_exists(kvs, name)) continue;
    const std::string expr = std::string("//") + name + "/text()";
    const char* v = K_xml_xpath_value(K_xml_doc_node(doc), expr.c_str(), 0);
    if (v != nullptr) add_pair(kvs, tags, name, v, skipped);
  }
}

// A root that is not an object, such as an array or a lone string, yields no pairs.
void json_pairs(const K_json_node_t* root, K_hash_dict_t* kvs, K_hash_dict_t* tags,
                std::vector<std::string>* skipped) {
  if (K_json_node_type(root) == K_JSON_OBJECT) flatten(root, "", 0, kvs, tags, skipped);
}

void text_pairs(std::string_view body, K_hash_dict_t* kvs, K_hash_dict_t* tags,
                std::vector<std::string>* skipped) {
  // The search starts at index 1, so an equals sign in first place does not make the body a list
  // of pairs: "=5" is stored whole as "response", while "a=5" is split. An empty body also comes
  // here, and add_pair drops it.
  if (body.size() < 2 || body.find('=', 1) == std::string_view::npos) {
    add_pair(kvs, tags, "response", body, skipped);
    return;
  }
  while (!body.empty()) {
    const size_t nl = body.find('\n');
    const std::string_view line = body.substr(0, nl);
    body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // Splits at the first equals sign, so "a=b=c" gives "a" the value "b=c". Trimming the value
    // also removes the carriage return of a CRLF line; the key is not trimmed.
    add_pair(kvs, tags, line.substr(0, eq), trim(line.substr(eq + 1)), skipped);
  }
}

// Adds with K_hash_dict_add, so repeated codes or pages accumulate. Entries are added while the
// document is being read, so after a false return `out` can already hold the codes and earlier
// events.
bool page_events(K_xml_doc_t* doc, K_hash_dict_t* out) {
  if (doc == nullptr) return true;
  if (NodeSet codes = xpath(doc, "//response/code/text()")) {
    for (size_t i = 0; i < K_xml_nodeset_count(codes.get()); ++i) {
      const char* v = K_xml_nodeset_value(codes.get(), i);
      if (v != nullptr && v[0] != '\0') K_hash_dict_add(out, "response", v);
    }
  }
  NodeSet events = xpath(doc, "//event[@page]");
  if (!events) return true;
  constexpr std::string_view kShow = "page/show?path=";
  for (size_t i = 0; i < K_xml_nodeset_count(events.get()); ++i) {
    K_xml_node_t* ev = K_xml_nodeset_node(events.get(), i);
    std::string page;
    if (!query_decode(K_xml_node_attr(ev, "page"), &page)) return false;
    const size_t at = page.find(kShow);
    // Cuts everything up to the path, so a decoded page "page/show?path=menu.html" is filed under
    // "menu.html". Decoding comes first because the marker's own '?' and '=' may arrive escaped.
    if (at != std::string::npos) page = page.substr(at + kShow.size());
    K_xml_node_t* first = K_xml_node_first_child(ev);
    const char* text = first != nullptr ? K_xml_node_text(first) : "";
    if (!page.empty() && text[0] != '\0') K_hash_dict_add(out, page.c_str(), text);
  }
  return true;
}

// Needs exactly one list in the document; a null document, no list or several lists all count as
// "custom". The result is a string literal, so the caller must not free it.
const char* whitelist_state(K_xml_doc_t* doc) {
  NodeSet lists = doc != nullptr ? xpath(doc, "//white_list") : nullptr;
  if (!lists || K_xml_nodeset_count(lists.get()) != 1) return "custom";
  K_xml_node_t* list = K_xml_nodeset_node(lists.get(), 0);
  std::vector<K_xml_node_t*> ranges;
  for (K_xml_node_t* c = K_xml_node_first_child(list); c != nullptr;
       c = K_xml_node_next_sibling(c)) {
    // Text nodes, such as the indentation between elements, must not count as ranges.
    if (K_xml_node_type(c) == K_XML_ELEMENT) ranges.push_back(c);
  }
  if (ranges.empty()) return "empty";
  constexpr size_t kAllRanges = 19;
  if (ranges.size() != kAllRanges) return "custom";
  for (size_t i = 0; i < ranges.size(); ++i) {
    const char* from = K_xml_node_attr(ranges[i], "from");
    const char* to = K_xml_node_attr(ranges[i], "to");
    if (from == nullptr || to == nullptr) return "custom";
    // Range i has to span all numbers of i + 1 digits, in this order: the first runs from "0" to
    // "9", the third from "000" to "999", and the last has 19 digits. One deviation makes the list
    // custom.
    if (!k::iequals(from, std::string(i + 1, '0')) || !k::iequals(to, std::string(i + 1, '9'))) {
      return "custom";
    }
  }
  return "all ranges";
}

// A false result has two meanings: the reply was unusable, or it was read and slot 1 was not in
// it. In the second case `info` still holds the other slots.
bool key_slots(K_xml_doc_t* doc, K_hash_dict_t* info) {
  if (doc == nullptr) return false;
  const char* result = K_xml_xpath_value(K_xml_doc_node(doc), "/injected-keys/result", 0);
  if (result == nullptr || std::string_view(result) != "0") return false;
  NodeSet keys = xpath(doc, "/injected-keys/message/key");
  if (!keys) return false;
  // A field of a key: its child element, else its attribute.
  auto field = [](K_xml_node_t* key, const char* name) -> std::string {
    if (K_xml_node_t* c = K_xml_node_child(key, name)) return K_xml_node_text(c);
    const char* a = K_xml_node_attr(key, name);
    return a != nullptr ? a : "";
  };
  bool slot1 = false;
  for (size_t i = 0; i < K_xml_nodeset_count(keys.get()); ++i) {
    K_xml_node_t* key = K_xml_nodeset_node(keys.get(), i);
    const std::string id = field(key, "key-id");
    if (id.empty()) continue;
    std::string desc = field(key, "key-type-description");
    // A slot without a description is still recorded, so the dictionary shows that it was listed.
    // Only a key without an id is passed over.
    if (desc.empty()) desc = "Unknown key";
    K_hash_dict_insert(info, ("key_slot_" + id).c_str(), desc.c_str());
    if (id == "1") slot1 = true;
  }
  return slot1;
}

// The path matches at any depth and, through the flag, in any letter case.
std::string load_id(K_xml_doc_t* doc) {
  if (doc == nullptr) return {};
  const char* v =
      K_xml_xpath_value(K_xml_doc_node(doc), "//halvani/loadid/text()", K_XML_XPATH_NOCASE);
  return v != nullptr ? v : "";
}

// Checks the data, length, content type, leading "<?xml" and syntax in that order, so `why` names
// the first obstacle. On success `why` is left as it was and the document passes to the caller.
K_xml_doc_t* file_to_xml(std::string_view path, const uint8_t* data, size_t len, bool has_ctype,
                         int ctype, std::string* why) {
  // The substitute name only serves the messages; an empty path alone does not fail the call.
  const std::string file = path.empty() ? "missing file" : std::string(path);
  char text[512];
  auto fail = [&](const char* fmt, const char* a, const char* b) -> K_xml_doc_t* {
    // One helper serves formats with one or two arguments, and a null `b` selects the first kind.
    // Long texts are cut to the buffer size.
    if (b != nullptr) {
      std::snprintf(text, sizeof text, fmt, a, b);
    } else {
      std::snprintf(text, sizeof text, fmt, a);
    }
    *why = text;
    return nullptr;
  };
  if (data == nullptr) return fail("file data missing (file: %s)", file.c_str(), nullptr);
  if (len == 0) return fail("file data length missing (file: %s)", file.c_str(), nullptr);
  if (!has_ctype) return fail("file data content type missing (file: %s)", file.c_str(), nullptr);
  if (ctype != kBinary) {
    return fail("invalid content type of %s (file: %s)", content_type_to_string(ctype),
                file.c_str());
  }
  const std::string_view body(reinterpret_cast<const char*>(data), len);
  if (len <= 5 || !k::istarts_with(body, "<?xml")) {
    return fail("file is not XML (file: %s)", file.c_str(), nullptr);
  }
  char err[256] = "";
  K_xml_doc_t* doc = K_xml_parse(body.data(), body.size(), err, sizeof err);
  if (doc == nullptr) return fail("failed to parse XML doc (%s) (file: %s)", err, file.c_str());
  return doc;
}

// Only the pole text is title-cased and quoted; the message goes out as given. Without pole text
// both are sent empty instead of being omitted, so the names are part of the list either way.
Pairs pole_variables(std::string_view pole_text, std::string_view message) {
  const bool has_pole = !pole_text.empty();
  return {{"Message", has_pole ? strdup_nice(pole_text) : std::string()},
          {"TCMsg", has_pole ? std::string(message) : std::string()},
          {"DisplayTrans", "0"},
          {"Btn1", ""},
          {"Btn2", ""}};
}

// Unlike pole_variables, this leaves the pole text as given, without title case or added quotes.
Pairs display_variables(bool pole_mode, std::string_view message, std::string_view pole_text) {
  Pairs vars;
  if (pole_mode) {
    vars = {{"TCMsg", std::string(message)},
            {"Message", std::string(pole_text)},
            {"Btn1", ""},
            {"Btn2", ""}};
  } else {
    vars = {{"Message", std::string(message)}};
  }
  vars.emplace_back("DisplayTrans", "0");
  return vars;
}

// Entries "sale" and "void item" give "\"Sale\",\"Void Item\",", with a comma after the last one
// too. On failure `out` keeps the entries before the bad one, so use it only after true; `bad` and
// `bad_index` are set only on false.
bool menu_list(const std::vector<std::string>& items, std::string* out, char* bad,
               size_t* bad_index) {
  out->clear();
  for (size_t i = 0; i < items.size(); ++i) {
    // The quote and the comma delimit entries in the finished list, so either one inside an entry
    // would break it apart.
    const size_t at = items[i].find_first_of(",\"");
    if (at != std::string::npos) {
      *bad = items[i][at];
      *bad_index = i;
      return false;
    }
    *out += strdup_nice(items[i]) + ",";
  }
  return true;
}

// Produces the text followed by a feed of 5 lines and a cut, and the order of the elements
// matters. Unlike variables_xml, it requests no XML declaration.
std::string print_body(std::string_view text) {
  K_xml_doc_t* doc = K_xml_doc_create();
  K_xml_node_t* root = K_xml_node_add_element(K_xml_doc_node(doc), "epos-print");
  K_xml_node_t* t = K_xml_node_add_element(root, "text");
  const std::string copy(text);
  K_xml_node_add_text(t, copy.c_str());
  K_xml_node_set_attr(K_xml_node_add_element(root, "feed"), "line", "5");
  K_xml_node_set_attr(K_xml_node_add_element(root, "cut"), "type", "feed");
  size_t len = 0;
  char* out = K_xml_write(K_xml_doc_node(doc), 0, &len);
  std::string body = out != nullptr ? std::string(out, len) : std::string();
  std::free(out);
  K_xml_doc_destroy(doc);
  return body;
}

// Codes are compared exactly, including case. Null means that the code is not in the table, so a
// caller must check before formatting the result.
const char* print_failure(std::string_view code) {
  struct Row {
    const char* code;
    const char* text;
  };
  static constexpr Row kRows[] = {{"EPTR_REC_EMPTY", "Printer is out of paper"},
                                  {"EPTR_COVER_OPEN", "Printer door is open"},
                                  {"EPTR_MECHANICAL", "Mechanical error"}};
  if (code.empty()) return "Unknown error";
  for (const Row& r : kRows) {
    if (code == r.code) return r.text;
  }
  return nullptr;  // the code itself
}

std::string set_date_path(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm utc {};
  gmtime_r(&t, &utc);
  char text[64] = "";
  // "%%20" is strftime's escape for a literal "%20", the blank between date and time in the query.
  // Zero seconds gives "1970-01-01%2000:00:00", so the path needs no further encoding.
  std::strftime(text, sizeof text, "%Y-%m-%d%%20%H:%M:%S", &utc);
  return std::string("platform/date/set?date=") + text;
}

std::string trim_lines_max(std::string_view text) {
  std::vector<std::string_view> lines;
  std::string flat;
  for (size_t i = 0; i < text.size(); ++i) {
    // Drops the carriage return of a CRLF pair only; a lone one stays in its line.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    flat += text[i];
  }
  std::string_view rest = flat;
  for (;;) {
    const size_t nl = rest.find('\n');
    // The lines are views into `flat`, which must not change from here on. A final newline adds an
    // empty last line, and that line counts towards the six.
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest = rest.substr(nl + 1);
  }
  const size_t from = lines.size() > kLinesKept ? lines.size() - kLinesKept : 0;
  std::string out;
  for (size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += '\n';
    out.append(lines[i]);
  }
  return out;
}

// First puts each blank-separated word in title case, then restores the words of kUpperWords.
// "enter pin:" becomes "Enter Pin:" and then "Enter PIN:", with the quotes added last. Empty text
// returns just the two quotes.
std::string strdup_nice(std::string_view text) {
  std::string s(text);
  bool start = true;
  for (char& c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isspace(u)) {
      start = true;
      continue;
    }
    c = static_cast<char>(start ? std::toupper(u) : std::tolower(u));
    start = false;
  }
  for (const char* word : kUpperWords) {
    const std::string_view w(word);
    for (size_t at = 0; at + w.size() <= s.size(); ++at) {
      // A word must follow a blank or open the text, so "(pin)" stays in lower case although
      // punctuation may end a word.
      const bool begins = at == 0 || std::isspace(static_cast<unsigned char>(s[at - 1]));
      if (!begins || !word_end(s, at + w.size())) continue;
      if (!k::iequals(std::string_view(s).substr(at, w.size()), w)) continue;
      // Matches differ from the listed word only in case, so the copy has the same length and
      // overwrites in place.
      std::copy(w.begin(), w.end(), s.begin() + static_cast<std::ptrdiff_t>(at));
    }
  }
  return "\"" + s + "\"";
}

// Integer arithmetic keeps the cents exact, and %02 pads them: 5 gives "$0.05" and 1234 gives
// "$12.34", each inside double quotes.
std::string dollar_amount(uint64_t cents) {
  if (cents == 0) return "\" \"";
  char text[48];
  std::snprintf(text, sizeof text, "\"$%" PRIu64 ".%02" PRIu64 "\"", cents / 100, cents % 100);
  return text;
}

bool masked_name(std::string_view key) {
  if (in_list(key, kMaskedNames)) return true;
  std::string_view tag = key;
  // The longer prefix is tested first. Otherwise "Emv.Tag.Encrypted.5A" would be cut to
  // "Encrypted.5A", miss the table and be dumped in full.
  if (k::istarts_with(tag, kEncryptedTagPrefix)) {
    tag.remove_prefix(kEncryptedTagPrefix.size());
  } else if (k::istarts_with(tag, kTagPrefix)) {
    tag.remove_prefix(kTagPrefix.size());
  }
  return in_list(tag, kMaskedTags);
}

// A masked value shows only its length, so 16 characters appear as "<16 bytes>".
std::string dump_value(std::string_view key, std::string_view value) {
  if (!masked_name(key)) return std::string(value);
  return "<" + std::to_string(value.size()) + " bytes>";
}

}  // namespace kd::epe
