// REST JSON bodies flattened into request pairs.

#include <cstdlib>
#include <string>

#include "core/rest/rest.h"
#include "kbase/ascii.hpp"
#include "kbase/json.h"
#include "kbase/status.h"

namespace {

// Flattens a JSON object into the pairs of `params`. Members of nested objects move to the top
// level under their own name alone, so {"a":{"B":"x"}} gives b = x, and a later key replaces an
// earlier one. The exported function checks the arguments and the root type, then the recursion
// inserts in document order. It stops at the first value without a text, and pairs inserted by
// then stay in `params`.
rg_rest_result_t expand(K_hash_dict_t* params, const K_json_node_t* obj, char* errbuf,
                        size_t errlen) {
  for (size_t i = 0, n = K_json_node_size(obj); i < n; ++i) {
    const char* name = nullptr;
    const K_json_node_t* value = K_json_node_child(obj, i, &name);
    if (K_json_node_type(value) == K_JSON_OBJECT) {
      if (rg_rest_result_t rc = expand(params, value, errbuf, errlen); rc != RG_REST_OK) return rc;
      continue;
    }
    size_t len = 0;
    // The text is a heap buffer owned by this loop until std::free below; the null branch has
    // nothing to free.
    char* text = K_json_node_as_text(value, &len);
    if (!text) {
      std::string msg =
          "json data for key '" + std::string(name ? name : "") + "' could not be read as a string";
      k::copy_text(msg, errbuf, errlen);
      return RG_REST_BAD_BODY;
    }
    std::string key(name ? name : "");
    for (char& c : key) c = k::ascii_lower(c);
    // Remove first so that the key is spelled in lower case whatever came before it.
    K_hash_dict_remove(params, key.c_str());
    K_hash_dict_insert_len(params, key.data(), key.size(), text, len);
    std::free(text);
  }
  return RG_REST_OK;
}

}  // namespace

rg_rest_result_t rest_parse_body_kvs_json_expand(K_hash_dict_t* params,
                                                 const K_json_node_t* json_object, char* errbuf,
                                                 size_t errlen) {
  if (!params) {
    k::copy_text("Invalid use", errbuf, errlen);
    return RG_REST_INVALID_USE;
  }
  if (K_json_node_type(json_object) != K_JSON_OBJECT) {
    k::copy_text("json data must be an object", errbuf, errlen);
    return RG_REST_BAD_BODY;
  }
  return expand(params, json_object, errbuf, errlen);
}
