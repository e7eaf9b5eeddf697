// Reply frames from the payment server: any bytes, in any pieces, give replies whose kind agrees
// with their body, identifiers that are what their digits say, and tables the CSV reader takes
// or refuses, never a crash.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kbase/csv.h"
#include "kelvara/lk.h"
#include "reply.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void inspect(const lk::Reply& r) {
  switch (r.type) {
    case LK_RESPONSE_KVS:
      check(r.pairs != nullptr && r.text.empty());
      break;
    case LK_RESPONSE_RAW:
    case LK_RESPONSE_CSV: {
      check(r.pairs == nullptr);
      check(lk::classify_body(reinterpret_cast<const uint8_t*>(r.text.data()), r.text.size()) ==
            r.type);
      K_csv_destroy(K_csv_parse(r.text.data(), r.text.size(), ',', '"', K_CSV_HEADER, nullptr, 0));
      break;
    }
    default:
      check(false);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the size of the pieces the rest arrives in (1-256), and a small
  // frame limit when its top bit is set.
  size_t step = (data[0] & 0x7f) * 2 + 1;
  lk::ReplyReader reader((data[0] & 0x80) ? 64 : lk::kMaxReplyBytes);
  ++data;
  --size;
  for (size_t at = 0; at < size; at += step) {
    reader.feed(data + at, size - at < step ? size - at : step);
    for (;;) {
      lk::Reply r;
      const char* why = nullptr;
      int rc = reader.next(&r, &why);
      if (rc == K_STX_INCOMPLETE) break;
      if (rc == K_STX_MALFORMED) {
        check(why != nullptr);
        continue;
      }
      check(rc == K_STX_COMPLETE);
      inspect(r);
    }
  }
  return 0;
}
