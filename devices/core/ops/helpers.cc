// The external selection request, the MAC data conversion and the bit-string image helpers.

#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/dev/framework.h"
#include "core/ops/op.h"
#include "kbase/buf.h"
#include "kbase/handles.hpp"
#include "kbase/json.h"
#include "kdevices/bilevel.h"

namespace kd {
namespace {

using JsonPtr = k::JsonPtr;
using TextPtr = k::TextPtr;

// Loose truth test for flags that may come in several JSON types. Any non-empty string counts as
// true, even "false" or "0"; null, arrays and objects count as false.
bool truthy(const K_json_node_t* node) {
  switch (K_json_node_type(node)) {
    case K_JSON_BOOL: {
      bool b = false;
      K_json_node_bool(node, &b);
      return b;
    }
    case K_JSON_INT: {
      int64_t v = 0;
      K_json_node_int(node, &v);
      return v != 0;
    }
    case K_JSON_REAL: {
      double v = 0;
      K_json_node_real(node, &v);
      return v != 0;
    }
    case K_JSON_STRING: {
      size_t len = 0;
      K_json_node_string(node, &len);
      return len > 0;
    }
    default:
      return false;
  }
}

}  // namespace
}  // namespace kd

extern "C" {

// Returns 0 only without a device or a selection callback. A 1 means that a callback is set, not
// that a request was sent.
KD_EXPORT int KD_extselect_update(KD_dev_t* dev, KD_extselect_t kind,
                                  const K_hash_dict_t* choices) noexcept {
  if (dev == nullptr || dev->extselect_cb == nullptr) return 0;
  // An answer to an earlier request must not be taken for one to this.
  dev->extselect_answer.clear();
  // NONE is tested first, so the clearing call may pass null choices. An empty list also clears,
  // and the callback sees null in place of JSON.
  if (kind == KD_EXTSELECT_NONE || K_hash_dict_count(choices) == 0) {
    KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Cleared external customer selection request");
    dev->extselect_cb(nullptr, dev->extselect_arg);
    return 1;
  }
  kd::JsonPtr root(K_json_node_create(K_JSON_OBJECT));
  kd::JsonPtr request(K_json_node_create(K_JSON_ARRAY));
  if (root == nullptr || request == nullptr) return 1;
  const char* title = KD_extselect_title_str(KD_dev_get_current_language(dev), kind);
  K_json_object_insert_string(root.get(), "title", title != nullptr ? title : "");
  size_t pos = 0;
  const char* id;
  const char* name;
  while (K_hash_dict_next(choices, &pos, &id, &name)) {
    kd::JsonPtr item(K_json_node_create(K_JSON_OBJECT));
    if (item == nullptr) return 1;
    K_json_object_insert_string(item.get(), "id", id);
    K_json_object_insert_string(item.get(), "name", name);
    // The array owns the item once the append succeeds, so the pointer lets go; after a failure it
    // still frees the item.
    if (K_json_array_append(request.get(), item.get())) item.release();
  }
  if (K_json_object_insert(root.get(), "request", request.get())) request.release();
  kd::TextPtr json(K_json_write(root.get(), 0, nullptr));
  if (json == nullptr) return 1;
  KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Request external customer selection for %s: %s",
             KD_extselect_to_str(kind), json.get());
  dev->extselect_cb(json.get(), dev->extselect_arg);
  return 1;
}

// Joins the "data" texts of a JSON array and encodes them as one Base64 string: "AB" and "C"
// become "ABC", then "QUJD". Null for anything but an array.
KD_EXPORT char* KD_macdata_enhance_to_basic(const char* json) noexcept {
  if (json == nullptr) return nullptr;
  kd::JsonPtr root(K_json_parse(json, std::strlen(json), nullptr, 0, nullptr, nullptr));
  if (root == nullptr || K_json_node_type(root.get()) != K_JSON_ARRAY) return nullptr;
  K_buf_t* data = K_buf_create(256);
  if (data == nullptr) return nullptr;
  bool ok = true;
  for (size_t i = 0; ok && i < K_json_node_size(root.get()); ++i) {
    const K_json_node_t* item = K_json_node_child(root.get(), i, nullptr);
    size_t len = 0;
    const char* text = K_json_node_string(K_json_object_value(item, "data"), &len);
    // One item without text or marked encrypted fails the whole conversion, since leaving it out
    // would give MAC data that differs from the input.
    if (text == nullptr || kd::truthy(K_json_object_value(item, "encrypted"))) {
      ok = false;
    } else {
      K_buf_add(data, text, len);
    }
  }
  char* out = nullptr;
  if (ok) {
    // Base64 makes 4 characters of every 3 bytes, rounded up: 10 bytes give 13 + 4 = 17, enough
    // for the 16 characters.
    K_buf_t* encoded = K_buf_create(K_buf_len(data) * 4 / 3 + 4);
    if (encoded != nullptr) {
      K_buf_add_encoded(encoded, K_CODEC_BASE64, K_buf_data(data), K_buf_len(data));
      out = K_buf_release(encoded, nullptr);
      K_buf_destroy(encoded);
    }
  }
  K_buf_destroy(data);
  return out;
}

KD_EXPORT uint8_t* KD_helper_bitstring_to_tiffimage(const uint8_t* bits, size_t len,
                                                    uint32_t width, uint32_t height,
                                                    size_t* out_len) noexcept {
  if (out_len != nullptr) *out_len = 0;
  if (bits == nullptr || width == 0 || height == 0) return nullptr;
  // Widened before multiplying, as 65536 by 65536 would wrap to 0 in 32 bits.
  const uint64_t pixels = static_cast<uint64_t>(width) * height;
  // Rows follow each other without padding, and only the last byte may be partly used: 10 by 3 is
  // 30 pixels, so 4 bytes. Rows padded to whole bytes would take 6 and are refused.
  if (len != (pixels + 7) / 8) return nullptr;
  return K_bilevel_to_file(K_BILEVEL_TIFF, bits, len, width, height, KD_product_desc(), out_len);
}

KD_EXPORT uint8_t* KD_helper_tiffimage_to_bitstring(const uint8_t* file, size_t len,
                                                    uint32_t* width, uint32_t* height,
                                                    size_t* out_len) noexcept {
  // Without a file the outputs are set to 0 here, so the caller never reads stale sizes.
  if (file == nullptr) {
    if (width != nullptr) *width = 0;
    if (height != nullptr) *height = 0;
    if (out_len != nullptr) *out_len = 0;
    return nullptr;
  }
  return K_bilevel_from_file(file, len, K_BILEVEL_NONE, width, height, out_len, nullptr, 0);
}

}  // extern "C"
