#pragma once
// The pugixml objects behind the XML handles. A K_xml_node_t* is a pugixml node's internal
// pointer, so a handle is exactly as stable as the node itself.

#include <pugixml.hpp>
#include <string>
#include <vector>

#include "kbase/status.h"
#include "kbase/xml.h"

struct K_xml_doc_s {
  pugi::xml_document doc;
};

struct K_xml_nodeset_s {
  std::vector<pugi::xpath_node> matches;
};

namespace k::xml {

inline pugi::xml_node node_of(const K_xml_node_t* h) {
  return pugi::xml_node(reinterpret_cast<pugi::xml_node_struct*>(const_cast<K_xml_node_t*>(h)));
}

inline K_xml_node_t* handle_of(pugi::xml_node n) {
  return reinterpret_cast<K_xml_node_t*>(n.internal_object());
}

// Parses with our rules: no document type declaration, bounded size and nesting.
Status parse(const char* text, size_t len, pugi::xml_document* doc);

// Evaluates `expr` from `context`; with `nocase`, names match without regard to case.
Status select(pugi::xml_node context, const char* expr, bool nocase,
              std::vector<pugi::xpath_node>* out);

// The value of a match as K_xml_nodeset_value describes it.
const char* match_value(const pugi::xpath_node& m);

}  // namespace k::xml
