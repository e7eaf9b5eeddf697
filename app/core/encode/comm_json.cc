// The JSON encoding: {"PaymentTrans": {id: {pairs}}} in, {"PaymentResp": ...} out.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/encode/encode.h"
#include "core/encode/http_reply.h"
#include "kbase/ascii.hpp"
#include "kbase/handles.hpp"
#include "kbase/json.h"
#include "kbase/status.h"

namespace {

using Node = k::JsonPtr;

// Puts the reason in the caller's buffer and gives back the error code, so that each refusal in
// comm_parse_json is a single return statement.
int fail(std::string_view message, char* errbuf, size_t errlen) {
  k::copy_text(message, errbuf, errlen);
  return COMM_PARSE_ERROR;
}

// A member value as request text: strings as they are, other scalars as written, null as "",
// objects and arrays as their JSON text.
bool value_text(const K_json_node_t* node, std::string* out) {
  // The length stays 0 unless a call below sets it. A null node or a false return is told apart
  // from an empty value: null gives true with "", while false makes comm_parse_json leave the pair
  // out.
  size_t len = 0;
  int type = K_json_node_type(node);
  if (type == K_JSON_NULL) {
    out->clear();
    return true;
  }
  if (type == K_JSON_STRING) {
    const char* s = K_json_node_string(node, &len);
    out->assign(s ? s : "", s ? len : 0);
    return true;
  }
  // Both calls hand back a heap buffer that this function must free, and both can give null. A
  // member {"a": [1]} takes the first branch and arrives as the array's JSON text, while {"a":
  // 1.50} takes the second.
  char* text = (type == K_JSON_OBJECT || type == K_JSON_ARRAY) ? K_json_write(node, 0, &len)
                                                               : K_json_node_as_text(node, &len);
  if (!text) return false;
  out->assign(text, len);
  std::free(text);
  return true;
}

// Builds {"<root>Resp": {"DataTransferStatus": {"code": "SUCCESS"}, "<id>": body}}.
bool write_reply(K_buf_t* out, const comm_state_t* comm, Node body) {
  // Each node starts under its own handle, so an early return frees whatever has not yet been
  // joined to the tree.
  Node top(K_json_node_create(K_JSON_OBJECT));
  Node inner(K_json_node_create(K_JSON_OBJECT));
  Node status(K_json_node_create(K_JSON_OBJECT));
  if (!top || !inner || !status || !body ||
      !K_json_object_insert_string(status.get(), "code", "SUCCESS") ||
      !K_json_object_insert(inner.get(), "DataTransferStatus", status.get()))
    return false;
  // A handle is released only after the insert has succeeded, because from then on the parent owns
  // the node. Releasing earlier would leak on a failed insert, and not releasing would free the
  // node twice. The same order holds for body and inner below.
  status.release();
  // The reply needs a member name even when the request carried no identifier, so "1" stands in
  // for an empty one.
  const char* id = comm->id.empty() ? "1" : comm->id.c_str();
  if (!K_json_object_insert(inner.get(), id, body.get())) return false;
  body.release();
  // With comm->root "Payment" the outer member is "PaymentResp", matching the root word the
  // request used.
  std::string root = std::string(comm->root) + "Resp";
  if (!K_json_object_insert(top.get(), root.c_str(), inner.get())) return false;
  inner.release();
  size_t len = 0;
  char* text = K_json_write(top.get(), 0, &len);
  if (!text) return false;
  bool ok = h::encode::append_http_reply(out, 200, "application/json; charset=utf-8",
                                         std::string_view(text, len));
  std::free(text);
  return ok;
}

}  // namespace

// Walks down two single-member levels, root word and identifier, filling comm on the way, and only
// then copies the pairs. Every refusal comes before the first insert, so a failed parse leaves the
// request dictionary untouched.
int comm_parse_json(K_json_node_t* document, K_hash_dict_t* request, comm_state_t* comm,
                    char* errbuf, size_t errlen) {
  if (!document || !request || !comm) return fail("Invalid use", errbuf, errlen);
  comm->kind = COMM_TYPE_JSON;
  if (K_json_node_type(document) != K_JSON_OBJECT)
    return fail("JSON container must be Object", errbuf, errlen);
  // An empty object is refused here as well, so child 0 exists for the lookup below.
  if (K_json_node_size(document) != 1)
    return fail(
        "Multiple top level JSON transactions detected! Only one top level JSON transaction is "
        "allowed",
        errbuf, errlen);
  const char* root_name = nullptr;
  K_json_node_t* trans = K_json_node_child(document, 0, &root_name);
  // A string_view must not be built from a null pointer, hence the empty text for a missing name;
  // it matches neither root word and is refused.
  std::string_view name(root_name ? root_name : "");
  if (k::iequals(name, "PaymentTrans"))
    k::copy_text("Payment", comm->root, sizeof comm->root);
  else if (k::iequals(name, "KelvaraTrans"))
    k::copy_text("Kelvara", comm->root, sizeof comm->root);
  else
    return fail("Missing PaymentTrans in JSON message", errbuf, errlen);
  // The root word was set just above, so the message can name the member the client sent, such as
  // "PaymentTrans".
  if (K_json_node_type(trans) != K_JSON_OBJECT) {
    char msg[128];
    std::snprintf(msg, sizeof msg, "Transaction data within %sTrans must be an object", comm->root);
    return fail(msg, errbuf, errlen);
  }
  if (K_json_node_size(trans) != 1)
    return fail("Multiple JSON transactions detected! Only one JSON transaction is allowed", errbuf,
                errlen);
  const char* id = nullptr;
  K_json_node_t* pairs = K_json_node_child(trans, 0, &id);
  if (!id || !*id) return fail("JSON transaction missing identifier", errbuf, errlen);
  comm->id = id;
  // An identifier whose value is not an object, as in {"PaymentTrans": {"7": null}}, still
  // completes, with the identifier set and no pairs added.
  if (K_json_node_type(pairs) != K_JSON_OBJECT) return COMM_PARSE_COMPLETE;
  std::string value;
  for (size_t i = 0, n = K_json_node_size(pairs); i < n; ++i) {
    const char* key = nullptr;
    K_json_node_t* member = K_json_node_child(pairs, i, &key);
    // A member without a name, or whose value cannot be turned into text, is skipped without
    // failing the request.
    if (!key || !value_text(member, &value)) continue;
    K_hash_dict_insert_len(request, key, std::string_view(key).size(), value.c_str(), value.size());
  }
  return COMM_PARSE_COMPLETE;
}

bool comm_write_io_json_kvs(K_buf_t* out, const comm_state_t* comm, const K_hash_dict_t* reply) {
  if (!out || !comm || !reply) return false;
  Node body(K_json_node_create(K_JSON_OBJECT));
  if (!body) return false;
  size_t pos = 0;
  const char* key = nullptr;
  const char* value = nullptr;
  // Nothing has reached the output buffer yet, so a pair that cannot be inserted abandons the
  // reply without leaving half of it behind.
  while (K_hash_dict_next(reply, &pos, &key, &value))
    if (!K_json_object_insert_string(body.get(), key, value)) return false;
  return write_reply(out, comm, std::move(body));
}

bool comm_write_io_json_csv(K_buf_t* out, const comm_state_t* comm, const char* csv,
                            size_t csv_len) {
  // A null report is accepted only with length 0 and is then sent as an empty DataBlock.
  if (!out || !comm || (!csv && csv_len > 0)) return false;
  Node body(K_json_node_create(K_JSON_OBJECT));
  Node block(K_json_node_create_string_len(csv ? csv : "", csv_len));
  if (!body || !block || !K_json_object_insert_string(body.get(), "code", "SUCCESS") ||
      !K_json_object_insert(body.get(), "DataBlock", block.get()))
    return false;
  block.release();
  return write_reply(out, comm, std::move(body));
}
