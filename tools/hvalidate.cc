// hvalidate: runs the request validator over key=value arguments and prints "OK" or the refusal.
// Exit status 0 when the request passes, 1 when it is refused, 2 on bad usage.
//
//   hvalidate h_action=txnrequest amount=12.345

#include <stdio.h>
#include <string.h>

#include <memory>

#include "core/validate.h"
#include "kbase/handles.hpp"
#include "kbase/hash_dict.h"

namespace {


}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s key=value...\n", argv[0]);
    return 2;
  }
  k::DictPtr request(K_hash_dict_create_request());
  for (int i = 1; i < argc; ++i) {
    const char* eq = strchr(argv[i], '=');
    if (!eq || eq == argv[i]) {
      fprintf(stderr, "%s: not a key=value pair: %s\n", argv[0], argv[i]);
      return 2;
    }
    K_hash_dict_insert_len(request.get(), argv[i], size_t(eq - argv[i]), eq + 1, strlen(eq + 1));
  }
  // Large enough for the longest refusal text; the validator truncates to what it is given.
  char msg[1024];
  if (!ac_validate_init(msg, sizeof msg)) {
    fprintf(stderr, "%s\n", msg);
    return 2;
  }
  int ok = ac_validate(request.get(), msg, sizeof msg);
  printf("%s\n", ok ? "OK" : msg);
  ac_validate_deinit();
  return ok ? 0 : 1;
}
