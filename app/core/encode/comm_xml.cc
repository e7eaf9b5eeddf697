// The XML encoding: a "PaymentTrans" or "KelvaraTrans" document in, its "...Resp" document out.

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "core/encode/encode.h"
#include "core/encode/http_reply.h"
#include "kbase/handles.hpp"
#include "kbase/status.h"
#include "kbase/xml.h"

namespace {

// Used for both no match and several matches, as the count test in comm_parse_xml does not tell
// them apart.
constexpr char kNoTransaction[] =
    "Zero or Multiple XML transactions detected! Only one XML transaction is allowed";

using Nodeset = k::XmlNodesetPtr;
using Doc = k::XmlDocPtr;

std::string_view trim_space(std::string_view s) {
  constexpr std::string_view kSpace(" \t\r\n");
  size_t first = s.find_first_not_of(kSpace);
  // Text of blanks only gives a default view, whose data pointer is null; comm_parse_xml allows
  // for that when it inserts the value. Otherwise " 12.00 " becomes "12.00".
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

int fail(const char* message, char* errbuf, size_t errlen) {
  k::copy_text(message, errbuf, errlen);
  return COMM_PARSE_ERROR;
}

// Builds the reply document; `fill` adds the content of the "Resp" element.
template <typename Fill>
bool write_reply(K_buf_t* out, const comm_state_t* comm, Fill&& fill) {
  // The document owns all nodes added below, so the raw node pointers need no freeing and must not
  // be used after doc goes.
  Doc doc(K_xml_doc_create());
  if (!doc) return false;
  std::string root_name = std::string(comm->root) + "Resp";
  K_xml_node_t* root = K_xml_node_add_element(K_xml_doc_node(doc.get()), root_name.c_str());
  if (!root) return false;
  K_xml_node_t* status = K_xml_node_add_element(root, "DataTransferStatus");
  K_xml_node_t* resp = K_xml_node_add_element(root, "Resp");
  // The fill step runs last, once the element it writes into exists. If it returns false the
  // document is dropped and nothing has been appended to the output.
  if (!status || !resp || !K_xml_node_set_attr(status, "code", "SUCCESS") ||
      !K_xml_node_set_attr(resp, "identifier", comm->id.c_str()) || !fill(resp))
    return false;
  size_t len = 0;
  char* text = K_xml_write(K_xml_doc_node(doc.get()), K_XML_WRITE_DECLARATION, &len);
  if (!text) return false;
  bool ok = h::encode::append_http_reply(out, 200, "application/xml; charset=utf-8",
                                         std::string_view(text, len));
  std::free(text);
  return ok;
}

bool add_text_element(K_xml_node_t* parent, const char* name, const char* text) {
  K_xml_node_t* e = K_xml_node_add_element(parent, name);
  // An empty text makes an element without a text child, and this counts as success.
  return e && (!*text || K_xml_node_add_text(e, text));
}

}  // namespace

int comm_parse_xml(K_xml_doc_t* document, K_hash_dict_t* request, comm_state_t* comm, char* errbuf,
                   size_t errlen) {
  if (!document || !request || !comm) return fail("Invalid use", errbuf, errlen);
  comm->kind = COMM_TYPE_XML;
  const K_xml_node_t* top = K_xml_doc_node(document);
  struct Root {
    const char* path;
    const char* word;
  };
  static constexpr Root kRoots[] = {{"/PaymentTrans/Trans", "Payment"},
                                    {"/KelvaraTrans/Trans", "Kelvara"}};
  Nodeset trans;
  // The first root with a match decides the root word and ends the search. Without a match, trans
  // holds the result of the last try, which the test below refuses.
  for (const Root& r : kRoots) {
    trans.reset(K_xml_xpath(top, r.path, K_XML_XPATH_NOCASE, nullptr, 0));
    if (trans && K_xml_nodeset_count(trans.get()) > 0) {
      k::copy_text(r.word, comm->root, sizeof comm->root);
      break;
    }
  }
  // Exactly one match is needed: two "Trans" elements under one root are refused, not reduced to
  // the first.
  if (!trans || K_xml_nodeset_count(trans.get()) != 1) return fail(kNoTransaction, errbuf, errlen);
  K_xml_node_t* node = K_xml_nodeset_node(trans.get(), 0);
  const char* id = K_xml_node_attr(node, "identifier");
  if (!id || !*id) return fail("XML transaction missing identifier", errbuf, errlen);
  // Copied into comm, so the identifier outlives the document when the reply is written later.
  comm->id = id;
  for (K_xml_node_t* child = K_xml_node_first_child(node); child;
       child = K_xml_node_next_sibling(child)) {
    // Passes over whatever lies between the elements, such as blank text and comments.
    if (K_xml_node_type(child) != K_XML_ELEMENT || !*K_xml_node_name(child)) continue;
    K_xml_node_t* only = K_xml_node_first_child(child);
    // The element must have one child and that child must be text. An empty element has no child,
    // so its key is left out of the request and not stored as ""; an element with nested elements
    // is left out too.
    if (!only || K_xml_node_next_sibling(only) || K_xml_node_type(only) != K_XML_TEXT) continue;
    std::string_view value = trim_space(K_xml_node_text(only));
    std::string key = K_xml_node_name(child);
    // The data pointer of an empty view may be null, so an empty literal is passed in its place.
    K_hash_dict_insert_len(request, key.data(), key.size(), value.empty() ? "" : value.data(),
                           value.size());
  }
  return COMM_PARSE_COMPLETE;
}

bool comm_write_io_xml_kvs(K_buf_t* out, const comm_state_t* comm, const K_hash_dict_t* reply) {
  if (!out || !comm || !reply) return false;
  // The callback runs inside write_reply, before this function returns, so the captured pointer
  // stays good throughout.
  return write_reply(out, comm, [reply](K_xml_node_t* resp) {
    size_t pos = 0;
    const char* key = nullptr;
    const char* value = nullptr;
    while (K_hash_dict_next(reply, &pos, &key, &value))
      if (!add_text_element(resp, key, value)) return false;
    return true;
  });
}

bool comm_write_io_xml_csv(K_buf_t* out, const comm_state_t* comm, const char* csv,
                           size_t csv_len) {
  if (!out || !comm || (!csv && csv_len > 0)) return false;
  // add_text_element needs terminated text, while the report comes as pointer and length, so it is
  // copied into a string first. A null report with length 0 becomes an empty DataBlock element.
  std::string text(csv ? csv : "", csv_len);
  return write_reply(out, comm, [&text](K_xml_node_t* resp) {
    return add_text_element(resp, "code", "SUCCESS") &&
           add_text_element(resp, "DataBlock", text.c_str());
  });
}
