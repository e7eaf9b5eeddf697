// JSON reader: any text either fails with a position or writes out as text that reads back to the
// same tree.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kbase/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  char err[256];
  size_t line = 0, column = 0;
  K_json_node_t* root = K_json_parse(text, size, err, sizeof err, &line, &column);
  if (!root) {
    // Both start at 0 and positions count from 1, so a zero here means the parser refused the text
    // without saying where.
    if (line == 0 || column == 0) std::abort();
    return 0;
  }
  size_t len = 0;
  char* out = K_json_write(root, 0, &len);
  if (!out) std::abort();
  K_json_node_t* back = K_json_parse(out, len, err, sizeof err, nullptr, nullptr);
  if (!back) std::abort();
  size_t len2 = 0;
  // The second trip goes through the indented form: out is read into back, written pretty as out2,
  // read into again and written compactly as out3. Trees are never compared directly; equal
  // compact texts stand for equal trees.
  char* out2 = K_json_write(back, K_JSON_WRITE_PRETTY, &len2);
  K_json_node_t* again = K_json_parse(out2, len2, err, sizeof err, nullptr, nullptr);
  char* out3 = K_json_write(again, 0, nullptr);
  if (!again || std::strcmp(out, out3) != 0) std::abort();
  std::free(out3);
  std::free(out2);
  std::free(out);
  K_json_node_destroy(again);
  K_json_node_destroy(back);

  K_json_node_t* copy = K_json_node_duplicate(root);
  K_json_node_t* holder = K_json_node_create(K_JSON_ARRAY);
  // A successful append hands copy to the array, and destroying holder then frees it. After a
  // failed append it still belongs to this function.
  if (!K_json_array_append(holder, copy)) K_json_node_destroy(copy);
  K_json_node_destroy(holder);
  // The result is ignored, as the input decides whether such a path exists.
  K_json_path(root, "a/0/b");
  K_json_node_destroy(root);
  return 0;
}
