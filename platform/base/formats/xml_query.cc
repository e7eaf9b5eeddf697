#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "formats/text_util.h"
#include "formats/xml_doc.h"

// XPath 1.0 names are case-sensitive. A case-insensitive query runs on a copy of the document
// whose element and attribute names are lower-cased, with the expression's names lower-cased
// too, and its matches are mapped back to the nodes of the original document.

namespace k::xml {
namespace {

// Lower-cases everything outside string literals. Every keyword of XPath 1.0 (axes, node types,
// functions, operators) is lower case already, so only names change.
std::string lower_names(const char* expr) {
  std::string out(expr);
  char quote = 0;
  for (char& c : out) {
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else {
      c = formats::ascii_lower(c);
    }
  }
  return out;
}

std::string lower(const char* s) {
  std::string out(s);
  for (char& c : out) c = formats::ascii_lower(c);
  return out;
}

struct CaseFoldedCopy {
  pugi::xml_document doc;
  std::unordered_map<pugi::xml_node_struct*, pugi::xml_node> to_original;
  std::unordered_map<pugi::xml_attribute_struct*, pugi::xml_attribute> attr_to_original;
  pugi::xml_node context;  // the copy of the query's context node
};

void fold_copy(pugi::xml_node context, CaseFoldedCopy* c) {
  pugi::xml_node root = context.root();
  for (pugi::xml_node n = root.first_child(); n; n = n.next_sibling()) c->doc.append_copy(n);
  // Walk both trees side by side; they have the same shape.
  std::vector<std::pair<pugi::xml_node, pugi::xml_node>> todo{{root, c->doc}};
  while (!todo.empty()) {
    auto [orig, copy] = todo.back();
    todo.pop_back();
    c->to_original[copy.internal_object()] = orig;
    if (orig == context) c->context = copy;
    if (copy.type() == pugi::node_element) copy.set_name(lower(copy.name()).c_str());
    pugi::xml_attribute oa = orig.first_attribute();
    for (pugi::xml_attribute ca = copy.first_attribute(); ca && oa;
         ca = ca.next_attribute(), oa = oa.next_attribute()) {
      c->attr_to_original[ca.internal_object()] = oa;
      ca.set_name(lower(ca.name()).c_str());
    }
    pugi::xml_node oc = orig.first_child();
    for (pugi::xml_node cc = copy.first_child(); cc && oc;
         cc = cc.next_sibling(), oc = oc.next_sibling())
      todo.emplace_back(oc, cc);
  }
}

Status run(pugi::xml_node context, const char* expr, std::vector<pugi::xpath_node>* out) {
  pugi::xpath_query q(expr);
  if (q.return_type() != pugi::xpath_type_node_set)
    return Status::Error(std::string("XPath expression gives no node set: ") + expr);
  pugi::xpath_node_set set = q.evaluate_node_set(context);
  set.sort();
  out->assign(set.begin(), set.end());
  return Status::OK();
}

}  // namespace

Status select(pugi::xml_node context, const char* expr, bool nocase,
              std::vector<pugi::xpath_node>* out) {
  out->clear();
  try {
    if (!nocase) return run(context, expr, out);
    CaseFoldedCopy c;
    fold_copy(context, &c);
    std::vector<pugi::xpath_node> found;
    Status s = run(c.context, lower_names(expr).c_str(), &found);
    if (!s.ok()) return s;
    for (const pugi::xpath_node& m : found) {
      if (m.attribute())
        out->emplace_back(c.attr_to_original.at(m.attribute().internal_object()),
                          c.to_original.at(m.parent().internal_object()));
      else
        out->emplace_back(c.to_original.at(m.node().internal_object()));
    }
    return Status::OK();
  } catch (const pugi::xpath_exception& e) {
    return Status::Error(std::string("invalid XPath expression '") + expr + "': " + e.what());
  }
}

const char* match_value(const pugi::xpath_node& m) {
  if (m.attribute()) return m.attribute().value();
  pugi::xml_node n = m.node();
  if (n.type() == pugi::node_element) return n.child_value();
  return n.value();
}

}  // namespace k::xml
