// INI reader: any text either fails with a reason or reads back, after writing, to the same keys.

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <string>

#include "kbase/ini.h"

namespace {

// Steps through both files with a cursor for each, so the entries must agree in order as well as
// in content. The walk succeeds only when both run out on the same step; an extra key on either
// side aborts.
void check_same_keys(const K_ini_t* a, const K_ini_t* b) {
  size_t pa = 0, pb = 0;
  const char *sa, *ka, *va, *sb, *kb, *vb;
  for (;;) {
    bool more_a = K_ini_next(a, &pa, &sa, &ka, &va);
    bool more_b = K_ini_next(b, &pb, &sb, &kb, &vb);
    if (more_a != more_b) std::abort();
    if (!more_a) return;
    if (std::string(sa) != sb || std::string(ka) != kb || std::string(va) != vb) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the dialect.
  K_ini_options_t opts = K_INI_OPTIONS_DEFAULT;
  // The remainder selects one of three duplicate modes, while the two bits below act on their own.
  // Bit 0x20 is tested last and wins over 0x10: a first byte of 0x30 gives mode 0 with neither
  // quote nor escape.
  opts.duplicates = data[0] % 3;
  if (data[0] & 0x10) opts.escape = '\\';
  if (data[0] & 0x20) opts.quote = opts.escape = 0;
  const char* text = reinterpret_cast<const char*>(data + 1);
  char err[256];
  K_ini_t* ini = K_ini_parse(text, size - 1, &opts, err, sizeof err);
  if (!ini) return 0;

  // The rewritten text is read with the same options as the input, because quote and escape decide
  // how its characters are understood.
  for (const char* eol : {"\n", "\r\n"}) {
    size_t len = 0;
    char* out = K_ini_write(ini, eol, &len);
    if (!out) std::abort();
    K_ini_t* back = K_ini_parse(out, len, &opts, err, sizeof err);
    if (!back) std::abort();
    check_same_keys(ini, back);
    K_ini_destroy(back);
    std::free(out);
  }

  K_ini_t* copy = K_ini_duplicate(ini);
  // The key is set only in the copy, so unless the input already held it, finding it in the merged
  // result shows that entries of the middle argument were taken over.
  K_ini_set(copy, "fuzz/key", "value");
  K_ini_t* merged = K_ini_merge(ini, copy, ini);
  if (!merged || !K_ini_get(merged, "fuzz/key")) std::abort();
  K_ini_destroy(merged);
  K_ini_destroy(copy);
  K_ini_destroy(ini);
  return 0;
}
