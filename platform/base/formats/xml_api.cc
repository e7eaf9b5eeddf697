// The exported XML calls: argument checks and the C surface over pugixml.

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "formats/file_io.h"
#include "formats/text_util.h"
#include "formats/xml_doc.h"
#include "kbase/xml.h"

namespace {

using k::xml::handle_of;
using k::xml::node_of;

// Bytes of 0x80 and above pass undecoded, so a UTF-8 name such as é (0xC3 0xA9) is accepted byte
// by byte.
bool name_start(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
}

// XML names: pugixml writes whatever it is given, so an invalid name would make a document that
// no reader accepts.
bool valid_name(const char* name) {
  // An empty name is refused here: its first byte is NUL, which name_start rejects, so the loop
  // below can safely begin at the second byte.
  if (!name || !name_start(static_cast<unsigned char>(name[0]))) return false;
  for (const char* p = name + 1; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    // Digits, '-' and '.' may follow but not lead: "a-1" passes, "1a" does not.
    if (!name_start(c) && !(c >= '0' && c <= '9') && c != '-' && c != '.') return false;
  }
  return true;
}

// Sink for pugixml's printer, which may hand over its output in several pieces; each is appended.
// The string is borrowed and must outlive the writer.
class StringWriter final : public pugi::xml_writer {
 public:
  explicit StringWriter(std::string* out) : out_(out) {}
  void write(const void* data, size_t size) override {
    out_->append(static_cast<const char*>(data), size);
  }

 private:
  std::string* out_;
};

// Serializes `n` with its whole subtree. Printing a node emits no XML declaration by itself, so it
// is put in front by hand, and the encoding passed to print has to stay the one it names. May
// throw when memory runs out, so the noexcept callers wrap it in a try block.
std::string to_text(pugi::xml_node n, unsigned flags) {
  std::string out;
  bool indent = flags & K_XML_WRITE_INDENT;
  if (flags & K_XML_WRITE_DECLARATION) {
    out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    if (indent) out += '\n';
  }
  StringWriter w(&out);
  unsigned pf = indent ? pugi::format_indent : pugi::format_raw;
  n.print(w, "  ", pf, pugi::encoding_utf8);
  return out;
}

// Shared by the text and file entry points. The unique_ptr owns the document until the parse
// succeeds, so a refused document or an exception frees it. Exceptions pass through to the
// caller's catch block.
K_xml_doc_t* parsed(const char* text, size_t len, char* errbuf, size_t errlen) {
  auto doc = std::make_unique<K_xml_doc_s>();
  k::Status s = k::xml::parse(text, len, &doc->doc);
  if (!s.ok()) {
    k::report(s, errbuf, errlen);
    return nullptr;
  }
  return doc.release();
}

}  // namespace

extern "C" {

K_EXPORT K_xml_doc_t* K_xml_doc_create(void) noexcept { return new (std::nothrow) K_xml_doc_s(); }

K_EXPORT K_xml_doc_t* K_xml_parse(const char* text, size_t len, char* errbuf,
                                  size_t errlen) noexcept {
  // Null text with a zero length is let through as "", so the parser itself refuses it as a
  // document without an element.
  if (!text && len) {
    k::copy_text("no text given", errbuf, errlen);
    return nullptr;
  }
  try {
    return parsed(text ? text : "", len, errbuf, errlen);
  } catch (...) {
    k::copy_text("XML parse failed", errbuf, errlen);
    return nullptr;
  }
}

K_EXPORT K_xml_doc_t* K_xml_read_file(const char* path, char* errbuf, size_t errlen) noexcept {
  try {
    std::string text;
    k::Status s = k::formats::read_file(path, K_XML_MAX_BYTES, &text);
    if (!s.ok()) {
      k::report(s, errbuf, errlen);
      return nullptr;
    }
    return parsed(text.data(), text.size(), errbuf, errlen);
  } catch (...) {
    k::copy_text("XML file read failed", errbuf, errlen);
    return nullptr;
  }
}

// Node handles are pointers into the document, and names, texts and attribute values point there
// too, so all of them die with it.
K_EXPORT void K_xml_doc_destroy(K_xml_doc_t* doc) noexcept { delete doc; }

K_EXPORT K_xml_node_t* K_xml_doc_node(K_xml_doc_t* doc) noexcept {
  return doc ? handle_of(doc->doc) : nullptr;
}

K_EXPORT K_xml_node_t* K_xml_doc_element(K_xml_doc_t* doc) noexcept {
  return doc ? handle_of(doc->doc.document_element()) : nullptr;
}

// A null handle becomes pugixml's empty node, whose type is node_null, hence K_XML_NONE. The other
// accessors rely on the same behaviour instead of checking for null. Comments, which the parser
// keeps, come out as K_XML_OTHER.
K_EXPORT int K_xml_node_type(const K_xml_node_t* node) noexcept {
  switch (node_of(node).type()) {
    case pugi::node_document:
      return K_XML_DOCUMENT;
    case pugi::node_element:
      return K_XML_ELEMENT;
    case pugi::node_pcdata:
    case pugi::node_cdata:
      return K_XML_TEXT;
    case pugi::node_null:
      return K_XML_NONE;
    default:
      return K_XML_OTHER;
  }
}

K_EXPORT const char* K_xml_node_name(const K_xml_node_t* node) noexcept {
  pugi::xml_node n = node_of(node);
  return n.type() == pugi::node_element ? n.name() : "";
}

// For an element this is only its first text child, not all text joined: <a>x<b/>y</a> gives "x".
K_EXPORT const char* K_xml_node_text(const K_xml_node_t* node) noexcept {
  pugi::xml_node n = node_of(node);
  if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) return n.value();
  return n.type() == pugi::node_element ? n.child_value() : "";
}

// Null means the attribute is absent; one that is present but empty gives "".
K_EXPORT const char* K_xml_node_attr(const K_xml_node_t* node, const char* name) noexcept {
  if (!name) return nullptr;
  pugi::xml_attribute a = node_of(node).attribute(name);
  return a ? a.value() : nullptr;
}

K_EXPORT K_xml_node_t* K_xml_node_parent(const K_xml_node_t* node) noexcept {
  return handle_of(node_of(node).parent());
}

K_EXPORT K_xml_node_t* K_xml_node_first_child(const K_xml_node_t* node) noexcept {
  return handle_of(node_of(node).first_child());
}

K_EXPORT K_xml_node_t* K_xml_node_next_sibling(const K_xml_node_t* node) noexcept {
  return handle_of(node_of(node).next_sibling());
}

K_EXPORT K_xml_node_t* K_xml_node_child(const K_xml_node_t* node, const char* name) noexcept {
  if (!name) return nullptr;
  return handle_of(node_of(node).child(name));
}

K_EXPORT K_xml_node_t* K_xml_node_add_element(K_xml_node_t* parent, const char* name) noexcept {
  pugi::xml_node p = node_of(parent);
  if (!valid_name(name)) return nullptr;
  // A null parent has type node_null and is refused here as well.
  if (p.type() != pugi::node_element && p.type() != pugi::node_document) return nullptr;
  return handle_of(p.append_child(name));
}

K_EXPORT K_xml_node_t* K_xml_node_add_text(K_xml_node_t* parent, const char* text) noexcept {
  pugi::xml_node p = node_of(parent);
  if (!text || p.type() != pugi::node_element) return nullptr;
  pugi::xml_node t = p.append_child(pugi::node_pcdata);
  // A text node whose value could not be stored is taken out again, so failure leaves the parent
  // as it was.
  if (t && !t.set_value(text)) {
    p.remove_child(t);
    return nullptr;
  }
  return handle_of(t);
}

K_EXPORT bool K_xml_node_set_attr(K_xml_node_t* node, const char* name,
                                  const char* value) noexcept {
  pugi::xml_node n = node_of(node);
  if (!value || !valid_name(name) || n.type() != pugi::node_element) return false;
  // An existing attribute is overwritten rather than appended again, since XML forbids two of the
  // same name on one element.
  pugi::xml_attribute a = n.attribute(name);
  if (!a) a = n.append_attribute(name);
  return a && a.set_value(value);
}

K_EXPORT bool K_xml_node_remove_attr(K_xml_node_t* node, const char* name) noexcept {
  return name && node_of(node).remove_attribute(name);
}

K_EXPORT bool K_xml_node_set_text(K_xml_node_t* node, const char* text) noexcept {
  pugi::xml_node n = node_of(node);
  if (!text) return false;
  if (n.type() != pugi::node_element && n.type() != pugi::node_pcdata &&
      n.type() != pugi::node_cdata)
    return false;
  // On an element this replaces the first text child, or adds one if there is none, and leaves
  // other children alone: setting "z" on <a>x<b/>y</a> gives <a>z<b/>y</a>.
  return n.text().set(text);
}

// Frees the node and its subtree, so handles to any of them are dead afterwards. A document node
// has no parent and gives false.
K_EXPORT bool K_xml_node_remove(K_xml_node_t* node) noexcept {
  pugi::xml_node n = node_of(node);
  pugi::xml_node p = n.parent();
  return p && p.remove_child(n);
}

K_EXPORT void K_xml_node_remove_children(K_xml_node_t* node) noexcept {
  // The loop asks for the first child afresh each turn because removal destroys the node just
  // visited. Attributes stay.
  pugi::xml_node n = node_of(node);
  while (pugi::xml_node c = n.first_child()) n.remove_child(c);
}

// The caller owns the returned set, but its matches refer into the document, so the set must not
// be used after the document is destroyed.
K_EXPORT K_xml_nodeset_t* K_xml_xpath(const K_xml_node_t* context, const char* expr, unsigned flags,
                                      char* errbuf, size_t errlen) noexcept {
  pugi::xml_node n = node_of(context);
  if (!n || !expr) {
    k::copy_text("Invalid use", errbuf, errlen);
    return nullptr;
  }
  try {
    auto set = std::make_unique<K_xml_nodeset_s>();
    k::Status s = k::xml::select(n, expr, flags & K_XML_XPATH_NOCASE, &set->matches);
    if (!s.ok()) {
      k::report(s, errbuf, errlen);
      return nullptr;
    }
    return set.release();
  } catch (...) {
    k::copy_text("XPath query failed", errbuf, errlen);
    return nullptr;
  }
}

K_EXPORT size_t K_xml_nodeset_count(const K_xml_nodeset_t* set) noexcept {
  return set ? set->matches.size() : 0;
}

K_EXPORT K_xml_node_t* K_xml_nodeset_node(const K_xml_nodeset_t* set, size_t n) noexcept {
  // An attribute match has no node handle and gives null; its text is available through
  // K_xml_nodeset_value.
  if (!set || n >= set->matches.size() || set->matches[n].attribute()) return nullptr;
  return handle_of(set->matches[n].node());
}

K_EXPORT const char* K_xml_nodeset_value(const K_xml_nodeset_t* set, size_t n) noexcept {
  if (!set || n >= set->matches.size()) return nullptr;
  return k::xml::match_value(set->matches[n]);
}

K_EXPORT void K_xml_nodeset_destroy(K_xml_nodeset_t* set) noexcept { delete set; }

// The temporary set is freed on return while the handle stays good, as the node belongs to the
// document. A failed query and an empty result both give null.
K_EXPORT K_xml_node_t* K_xml_xpath_node(const K_xml_node_t* context, const char* expr,
                                        unsigned flags) noexcept {
  std::unique_ptr<K_xml_nodeset_t, decltype(&K_xml_nodeset_destroy)> set(
      K_xml_xpath(context, expr, flags, nullptr, 0), &K_xml_nodeset_destroy);
  return K_xml_nodeset_node(set.get(), 0);
}

K_EXPORT const char* K_xml_xpath_value(const K_xml_node_t* context, const char* expr,
                                       unsigned flags) noexcept {
  std::unique_ptr<K_xml_nodeset_t, decltype(&K_xml_nodeset_destroy)> set(
      K_xml_xpath(context, expr, flags, nullptr, 0), &K_xml_nodeset_destroy);
  return K_xml_nodeset_value(set.get(), 0);  // the text lives in the document, not the set
}

// Takes any node, not just a document. With no flags, an element a holding x gives "<a>x</a>" and
// a length of 8. The length is cleared first, so each failure leaves it 0. The caller releases the
// result with free().
K_EXPORT char* K_xml_write(const K_xml_node_t* node, unsigned flags, size_t* len) noexcept {
  if (len) *len = 0;
  pugi::xml_node n = node_of(node);
  if (!n) return nullptr;
  try {
    return k::formats::malloc_copy(to_text(n, flags), len);
  } catch (...) {
    return nullptr;
  }
}

K_EXPORT bool K_xml_write_file(const K_xml_doc_t* doc, const char* path, unsigned flags,
                               char* errbuf, size_t errlen) noexcept {
  if (!doc || !path) {
    k::copy_text("Invalid use", errbuf, errlen);
    return false;
  }
  try {
    // The text is built in full before replace_file is called, so running out of memory while
    // serializing leaves the target untouched.
    k::Status s = k::formats::replace_file(path, to_text(doc->doc, flags));
    k::report(s, errbuf, errlen);
    return s.ok();
  } catch (...) {
    k::copy_text("XML file write failed", errbuf, errlen);
    return false;
  }
}

}  // extern "C"
