// Tar archives: reading must never crash, and no record may carry an absolute or ".." path.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "kdevices/tar.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  K_tar_t* tar = K_tar_create();
  (void)K_tar_load_all_records(tar, data, size);
  // The load result is ignored, so whatever records the archive holds after a failed load are
  // checked as well.
  for (size_t i = 0; i < K_tar_num_records(tar); ++i) {
    std::string_view name = K_tar_get_record_name(tar, i);
    if (!name.empty() && name.front() == '/') std::abort();
    // Only a whole ".." component aborts: "a/../b" and "a/.." do, while "a..b" passes.
    if (name == ".." || name.substr(0, 3) == "../" || name.find("/../") != name.npos ||
        (name.size() >= 3 && name.substr(name.size() - 3) == "/.."))
      std::abort();
    size_t n = 0;
    (void)K_tar_get_record_data(tar, i, &n);
    (void)K_tar_get_record_type(tar, i);
    if (!K_tar_get_record_perms(tar, i)) std::abort();
  }
  K_tar_destroy(tar);
  return 0;
}
