// CSV reader: any text either fails with a reason or reads back, after writing, to the same cells.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kbase/csv.h"
#include "kbase/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  unsigned flags = data[0] & 1 ? K_CSV_HEADER : 0;
  char delim = data[0] & 2 ? ';' : ',';
  const char* text = reinterpret_cast<const char*>(data + 1);
  char err[256];
  K_csv_t* t = K_csv_parse(text, size - 1, delim, '"', flags, err, sizeof err);
  if (!t) return 0;

  size_t len = 0;
  char* out = K_csv_write(t, "\r\n", &len);
  if (!out) std::abort();
  // Cells with NUL-free text round-trip; a table without columns writes nothing.
  K_csv_t* back = K_csv_parse(out, len, delim, '"', flags, err, sizeof err);
  if (!back) std::abort();
  if (K_csv_get_numcols(t) && (K_csv_get_numrows(back) != K_csv_get_numrows(t) ||
                               K_csv_get_numcols(back) != K_csv_get_numcols(t)))
    std::abort();
  for (size_t r = 0; r < K_csv_get_numrows(back); ++r)
    for (size_t c = 0; c < K_csv_get_numcols(back); ++c)
      if (std::strcmp(K_csv_get_cellbynum(t, c, r), K_csv_get_cellbynum(back, c, r)) != 0)
        std::abort();
  K_csv_destroy(back);
  std::free(out);

  K_json_node_destroy(K_csv_to_json(t));
  if (flags) K_csv_get_cell(t, "id", 0);
  K_csv_destroy(t);
  return 0;
}
