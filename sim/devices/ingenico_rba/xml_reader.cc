// The simulator's XML reader.

#include "xml_reader.h"

#include <cstdlib>

namespace rbasim {
namespace {

// Turns XML text into a tree by recursive descent in a single forward pass. read_xml() makes a
// Reader, whose document() takes the declaration, the root element and whatever may stand around
// it; element() calls itself for children and uses attributes() and chars() for the rest. The
// methods share the position `at_`, which moves over what has been accepted, and signal failure by
// returning false, which callers pass straight up. This limit bounds the recursion: the root has
// depth 0, so depth 64 is still read and 65 is refused.
constexpr size_t kMaxDepth = 64;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_name(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '_' || c == '-' || c == '.' || c == ':';
}

class Reader {
 public:
  // Keeps a view and not a copy, so the text must outlive the Reader.
  explicit Reader(std::string_view t) : t_(t) {}

  bool document(XmlDocument* out) {
    skip_space();
    if (starts("<?xml")) {
      at_ += 5;
      if (!attributes(&out->declaration) || !expect("?>")) return false;
    }
    if (!misc()) return false;
    if (!element(&out->root, 0)) return false;
    if (!misc()) return false;
    // Misc has already passed blanks and comments, so anything left, such as a second root in
    // "<a/><b/>", is an error.
    if (at_ != t_.size()) return fail("text after the root element");
    return true;
  }
  std::string error() const { return error_ + " at byte " + std::to_string(at_); }

 private:
  // Keeps the first reason. Nothing moves `at_` after a failure, so error() reports the byte where
  // reading stopped.
  bool fail(const std::string& why) {
    if (error_.empty()) error_ = why;
    return false;
  }
  // `at_` never passes the end of the text, so substr() does not throw; near the end it returns
  // fewer bytes and the comparison simply fails.
  bool starts(std::string_view s) const { return t_.substr(at_, s.size()) == s; }
  bool expect(std::string_view s) {
    if (!starts(s)) return fail("'" + std::string(s) + "' expected");
    at_ += s.size();
    return true;
  }
  void skip_space() {
    while (at_ < t_.size() && is_space(t_[at_])) ++at_;
  }
  // Comments and processing instructions between the parts of the document.
  bool misc() {
    for (;;) {
      skip_space();
      if (starts("<!--")) {
        if (!skip_past("-->")) return false;
      } else if (starts("<?")) {
        if (!skip_past("?>")) return false;
      } else if (starts("<!")) {
        // Stops a DOCTYPE here, so entities declared by a document are never taken in.
        return fail("declarations are not read");
      } else {
        return true;
      }
    }
  }
  bool skip_past(std::string_view end) {
    const size_t e = t_.find(end, at_);
    if (e == std::string_view::npos) return fail("'" + std::string(end) + "' missing");
    at_ = e + end.size();
    return true;
  }
  bool name(std::string* out) {
    const size_t start = at_;
    while (at_ < t_.size() && is_name(t_[at_])) ++at_;
    if (at_ == start) return fail("a name expected");
    *out = std::string(t_.substr(start, at_ - start));
    return true;
  }
  // Character data up to `stop` with the five entities and character references read.
  bool chars(char stop, std::string* out) {
    while (at_ < t_.size() && t_[at_] != stop) {
      const char c = t_[at_];
      // With '<' as the stop the loop ends before this test, so it concerns attribute values
      // alone.
      if (c == '<' && stop != '<') return fail("'<' in a value");
      if (c != '&') {
        out->push_back(c);
        ++at_;
        continue;
      }
      const size_t semi = t_.find(';', at_);
      if (semi == std::string_view::npos) return fail("an entity without ';'");
      const std::string_view ent = t_.substr(at_ + 1, semi - at_ - 1);
      if (ent == "lt") {
        out->push_back('<');
      } else if (ent == "gt") {
        out->push_back('>');
      } else if (ent == "amp") {
        out->push_back('&');
      } else if (ent == "quot") {
        out->push_back('"');
      } else if (ent == "apos") {
        out->push_back('\'');
      } else if (ent.size() > 1 && ent[0] == '#') {
        const bool hex = ent[1] == 'x';
        const std::string digits(ent.substr(hex ? 2 : 1));
        char* end = nullptr;
        const unsigned long v = std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
        // Takes 1 to 0x7F, so that one reference makes one char and never a NUL. "&#x;" fails too,
        // as no digits are left.
        if (digits.empty() || *end != '\0' || v == 0 || v > 0x7F) {
          return fail("a character reference outside ASCII");
        }
        out->push_back(static_cast<char>(v));
      } else {
        return fail("an unknown entity");
      }
      at_ = semi + 1;
    }
    // A quoted value must meet its quote. Element text may run to the end here, because element()
    // then reports the element as not closed.
    if (stop != '<' && at_ == t_.size()) return fail("a value without its end");
    return true;
  }
  bool attributes(std::vector<std::pair<std::string, std::string>>* out) {
    for (;;) {
      const size_t before = at_;
      skip_space();
      // The ending character is left unread: the caller decides whether "?>", "/>" or ">" is right
      // at this place.
      if (at_ >= t_.size() || t_[at_] == '>' || t_[at_] == '/' || t_[at_] == '?') return true;
      // The first attribute needs a blank after the name and later ones a blank after the quote,
      // so x="1"y="2" fails at the y.
      if (at_ == before) return fail("a blank before an attribute expected");
      std::string key;
      if (!name(&key)) return false;
      skip_space();
      if (!expect("=")) return false;
      skip_space();
      if (at_ >= t_.size() || (t_[at_] != '"' && t_[at_] != '\'')) return fail("a quote expected");
      const char quote = t_[at_++];
      std::string value;
      if (!chars(quote, &value)) return false;
      // Steps over the closing quote, which chars() has made sure is there.
      ++at_;
      for (const auto& [k, v] : *out) {
        if (k == key) return fail("attribute " + key + " twice");
      }
      out->emplace_back(std::move(key), std::move(value));
    }
  }
  bool element(XmlElement* e, size_t depth) {
    if (depth > kMaxDepth) return fail("nested too deep");
    if (!expect("<") || !name(&e->name) || !attributes(&e->attrs)) return false;
    if (starts("/>")) {
      at_ += 2;
      return true;
    }
    if (!expect(">")) return false;
    for (;;) {
      std::string text;
      if (!chars('<', &text)) return false;
      bool blank = true;
      // A run of nothing but blanks is layout and is dropped; a run with other characters keeps
      // its blanks, so "<a> x </a>" gives " x ".
      for (char c : text) blank = blank && is_space(c);
      if (!blank) e->text += text;
      if (at_ >= t_.size()) return fail("element " + e->name + " not closed");
      if (starts("</")) {
        at_ += 2;
        std::string end;
        if (!name(&end)) return false;
        if (end != e->name) return fail("</" + end + "> closes <" + e->name + ">");
        skip_space();
        return expect(">");
      }
      if (starts("<!--")) {
        if (!skip_past("-->")) return false;
        continue;
      }
      if (starts("<![CDATA[")) {
        const size_t end = t_.find("]]>", at_);
        if (end == std::string_view::npos) return fail("CDATA not closed");
        // The 9 is the length of "<![CDATA[". The content is added raw, with no entities read and
        // blanks kept.
        e->text += std::string(t_.substr(at_ + 9, end - at_ - 9));
        at_ = end + 3;
        continue;
      }
      if (starts("<?")) {
        if (!skip_past("?>")) return false;
        continue;
      }
      // The child is read in place. The reference to it stays good, because the recursion grows
      // the child's own list and not this one.
      e->children.emplace_back();
      if (!element(&e->children.back(), depth + 1)) return false;
    }
  }

  std::string_view t_;
  size_t at_ = 0;
  std::string error_;
};

}  // namespace

// Clears `out` first, so nothing of an earlier document remains; after a failure it may hold the
// part read so far. A null `error` is allowed.
bool read_xml(std::string_view text, XmlDocument* out, std::string* error) {
  *out = XmlDocument();
  Reader r(text);
  if (r.document(out)) return true;
  if (error != nullptr) *error = r.error();
  return false;
}

}  // namespace rbasim
