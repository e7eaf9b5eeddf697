#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "formats/xml_doc.h"

namespace k::xml {
namespace {

// Comments are kept so that an edited file keeps them; the declaration is dropped because the
// writer states the encoding it actually writes. The document type declaration is never parsed:
// pugixml skips it and expands no entity but the predefined ones.
constexpr unsigned kParseOptions = (pugi::parse_default | pugi::parse_comments) & ~pugi::parse_pi;

// A document type declaration can only stand in the prolog, among blanks, processing
// instructions and comments before the first element. One found there refuses the document, so
// that a DTD is never silently ignored. Text in another encoding than UTF-8 is not looked at;
// pugixml skips its declaration all the same.
bool has_doctype(std::string_view t) {
  if (t.substr(0, 3) == "\xEF\xBB\xBF") t.remove_prefix(3);
  for (;;) {
    while (!t.empty() &&
           (t.front() == ' ' || t.front() == '\t' || t.front() == '\r' || t.front() == '\n'))
      t.remove_prefix(1);
    if (t.substr(0, 4) == "<!--") {
      size_t end = t.find("-->", 4);
      if (end == t.npos) return false;
      t.remove_prefix(end + 3);
    } else if (t.substr(0, 2) == "<?") {
      size_t end = t.find("?>", 2);
      if (end == t.npos) return false;
      t.remove_prefix(end + 2);
    } else {
      return t.substr(0, 9) == "<!DOCTYPE";
    }
  }
}

size_t element_depth(const pugi::xml_node& top) {
  size_t best = 0;
  std::vector<std::pair<pugi::xml_node, size_t>> todo{{top, 0}};
  while (!todo.empty()) {
    auto [n, depth] = todo.back();
    todo.pop_back();
    if (depth > best) best = depth;
    for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling())
      if (c.type() == pugi::node_element) todo.emplace_back(c, depth + 1);
  }
  return best;
}

}  // namespace

Status parse(const char* text, size_t len, pugi::xml_document* doc) {
  if (len > K_XML_MAX_BYTES) return Status::Error("XML document too large");
  if (has_doctype(std::string_view(text, len)))
    return Status::Error("XML document type declarations are not accepted");
  pugi::xml_parse_result r = doc->load_buffer(text, len, kParseOptions, pugi::encoding_auto);
  if (!r) {
    return Status::Error("XML parse error at offset " + std::to_string(r.offset) + ": " +
                         r.description());
  }
  size_t elements = 0;
  for (pugi::xml_node c = doc->first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element) ++elements;
  // pugixml accepts several top elements; a well-formed document has exactly one.
  if (elements != 1) {
    doc->reset();
    return Status::Error(elements ? "XML document has more than one top element"
                                  : "XML document has no element");
  }
  if (element_depth(*doc) > K_XML_MAX_DEPTH) {
    doc->reset();
    return Status::Error("XML elements nested deeper than " + std::to_string(K_XML_MAX_DEPTH));
  }
  return Status::OK();
}

}  // namespace k::xml
