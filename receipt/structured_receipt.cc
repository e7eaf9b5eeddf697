// The JSON and XML receipts, written from the entries of each copy.

#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "custom_fields.h"
#include "entries.h"
#include "frame.h"
#include "kbase/handles.hpp"
#include "kbase/json.h"
#include "kbase/xml.h"

namespace rcpt {
namespace {

using OwnedText = k::TextPtr;
using JsonPtr = k::JsonPtr;

JsonPtr json_node(int type) {
  JsonPtr n(K_json_node_create(type));
  if (!n) throw std::bad_alloc();
  return n;
}

// An object of the entries; nested entries become nested objects.
JsonPtr json_object(const std::vector<Entry>& entries) {
  JsonPtr obj = json_node(K_JSON_OBJECT);
  for (const Entry& e : entries) {
    if (e.nested) {
      JsonPtr child = json_object(e.children);
      if (K_json_object_insert(obj.get(), e.name.c_str(), child.get())) child.release();
    } else if (!K_json_object_insert_string(obj.get(), e.name.c_str(), e.value.c_str())) {
      throw std::bad_alloc();
    }
  }
  return obj;
}

void store_json(K_rcpt_gen_t& ctx, bool customer, const EntryBlock& b) {
  if (b.entries.empty()) return;
  JsonPtr root = b.items ? json_node(K_JSON_ARRAY) : json_object(b.entries);
  if (b.items) {
    for (const Entry& e : b.entries) {
      JsonPtr item = json_object(e.children);
      if (K_json_array_append(root.get(), item.get())) item.release();
    }
  }
  size_t len = 0;
  OwnedText text(K_json_write(root.get(), 0, &len));
  if (!text) throw std::bad_alloc();
  store_block(ctx, block_key(customer, b.name), std::string(text.get(), len));
}

// Appends the entries under `parent`. Custom field names become element names after the
// replacement of the characters that ids cannot hold; a name that still is no XML name (a
// leading digit, a ';') cannot be written as an element and is left out.
void xml_children(K_xml_node_t* parent, const std::vector<Entry>& entries, bool custom) {
  for (const Entry& e : entries) {
    std::string name = custom ? sanitize_custom_key(e.name) : e.name;
    if (e.nested) {
      bool is_custom = e.name == "rcpt_custom";
      K_xml_node_t* el = K_xml_node_add_element(parent, name.c_str());
      if (!el) throw std::bad_alloc();
      xml_children(el, e.children, is_custom);
      if (!K_xml_node_first_child(el)) K_xml_node_remove(el);
      continue;
    }
    K_xml_node_t* el = K_xml_node_add_element(parent, name.c_str());
    if (!el) {
      if (custom) continue;
      throw std::bad_alloc();
    }
    if (!K_xml_node_add_text(el, e.value.c_str())) throw std::bad_alloc();
  }
}

void store_xml(K_rcpt_gen_t& ctx, bool customer, const EntryBlock& b) {
  k::XmlDocPtr doc(K_xml_doc_create());
  if (!doc) throw std::bad_alloc();
  K_xml_node_t* block = K_xml_node_add_element(K_xml_doc_node(doc.get()), b.name);
  if (!block) throw std::bad_alloc();
  xml_children(block, b.entries, false);
  if (!K_xml_node_first_child(block)) return;
  size_t len = 0;
  OwnedText text(K_xml_write(K_xml_doc_node(doc.get()), 0, &len));
  if (!text) throw std::bad_alloc();
  store_block(ctx, block_key(customer, b.name), std::string(text.get(), len));
}

}  // namespace
}  // namespace rcpt

extern "C" {

K_RCPT_EXPORT K_hash_dict_t* K_rcpt_generate_json(const K_hash_dict_t* data,
                                                  const K_rcpt_attrs_t* attrs) noexcept {
  return rcpt::generate(data, attrs, K_rcpt_gen_t{}, [](K_rcpt_gen_t& c, bool customer) {
    for (const rcpt::EntryBlock& b : rcpt::copy_entries(c, customer)) {
      rcpt::store_json(c, customer, b);
    }
  });
}

K_RCPT_EXPORT K_hash_dict_t* K_rcpt_generate_xml(const K_hash_dict_t* data,
                                                 const K_rcpt_attrs_t* attrs) noexcept {
  return rcpt::generate(data, attrs, K_rcpt_gen_t{}, [](K_rcpt_gen_t& c, bool customer) {
    for (const rcpt::EntryBlock& b : rcpt::copy_entries(c, customer)) {
      rcpt::store_xml(c, customer, b);
    }
  });
}

}  // extern "C"
