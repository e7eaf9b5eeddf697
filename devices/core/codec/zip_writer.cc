// KD_zip_t: ZIP archives of stored (uncompressed) files, built in memory.

#include <zlib.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/codec/api_util.h"
#include "kbase/time.h"
#include "kdevices/zip.h"

struct KD_zip_s {
  struct File {
    std::string name;
    std::vector<uint8_t> data;
  };
  std::vector<File> files;  // in the order first added
};

namespace {

// Writes the low byte first, so 0x1234 with width 2 gives 34 12. Bits above the width are dropped,
// so callers must check ranges beforehand.
void le(std::vector<uint8_t>* out, uint64_t v, unsigned width) {
  for (unsigned i = 0; i < width; ++i) out->push_back(uint8_t(v >> (8 * i)));
}

// A name from a device or client must not reach outside the directory it is unpacked into.
bool safe_name(const char* name) {
  // The length limit comes from the 16-bit name length field in the archive.
  if (!name || !*name || std::strlen(name) > 0xFFFF) return false;
  // Two dots are refused anywhere, so a plain name such as "a..b" fails as well.
  return !std::strchr(name, '/') && !std::strchr(name, '\\') && !std::strstr(name, "..");
}

}  // namespace

extern "C" {

KD_zip_t* KD_zip_create(void) noexcept { return new (std::nothrow) KD_zip_s; }

void KD_zip_cancel(KD_zip_t* zip) noexcept { delete zip; }

bool KD_zip_add(KD_zip_t* zip, const char* name, const void* data, size_t len) noexcept {
  // Sizes are stored in 32-bit fields, and the limit also keeps the length within what crc32 takes
  // in one call. Empty files are refused.
  if (!zip || !safe_name(name) || !data || len == 0 || len > 0xFFFFFFFFu) return false;
  try {
    auto* b = static_cast<const uint8_t*>(data);
    for (auto& f : zip->files) {
      if (f.name == name) {
        // A repeated name replaces the contents but keeps the file's place in the archive, so
        // names stay unique.
        f.data.assign(b, b + len);
        return true;
      }
    }
    zip->files.push_back({name, std::vector<uint8_t>(b, b + len)});
    return true;
  } catch (...) {
    return false;
  }
}

// Takes ownership of zip and frees it on every path, so the caller must neither use nor cancel it
// afterwards.
uint8_t* KD_zip_finish(KD_zip_t* zip, size_t* out_len) noexcept {
  std::unique_ptr<KD_zip_s> owned(zip);
  if (out_len) *out_len = 0;
  // The end record counts files in 16 bits.
  if (!zip || !out_len || zip->files.size() > 0xFFFF) return nullptr;
  try {
    K_tm_t now{};
    K_time_local(K_time(), "UTC", &now);
    // The packed time has 5 bits of hours, 6 of minutes and 5 of two-second steps: 13:45:30 gives
    // 26624 + 1440 + 15 = 28079.
    unsigned dos_time = unsigned(now.hour * 2048 + now.minute * 32 + now.second / 2);
    unsigned dos_date = unsigned((now.year - 1980) * 512 + now.month * 32 + now.day);
    // The central directory is collected alongside the files, because it must follow all of them
    // and needs each one's offset.
    std::vector<uint8_t> out, central;
    for (const auto& f : zip->files) {
      uint32_t crc = uint32_t(crc32(0, f.data.data(), uInt(f.data.size())));
      // Taken before the local header is written, as the central entry must point at that header's
      // first byte.
      uint64_t offset = out.size();
      if (offset > 0xFFFFFFFFu) return nullptr;
      le(&out, 0x04034B50, 4);
      le(&out, 10, 2);  // version needed
      le(&out, 0, 2);   // flags
      le(&out, 0, 2);   // stored
      le(&out, dos_time, 2);
      le(&out, dos_date, 2);
      le(&out, crc, 4);
      // Compressed and uncompressed size are equal for stored data, so the same number is written
      // twice.
      le(&out, f.data.size(), 4);
      le(&out, f.data.size(), 4);
      le(&out, f.name.size(), 2);
      le(&out, 0, 2);  // extra length
      out.insert(out.end(), f.name.begin(), f.name.end());
      out.insert(out.end(), f.data.begin(), f.data.end());

      le(&central, 0x02014B50, 4);
      le(&central, 0, 2);   // version made by
      le(&central, 10, 2);  // version needed
      le(&central, 0, 2);
      le(&central, 0, 2);
      le(&central, dos_time, 2);
      le(&central, dos_date, 2);
      le(&central, crc, 4);
      le(&central, f.data.size(), 4);
      le(&central, f.data.size(), 4);
      le(&central, f.name.size(), 2);
      le(&central, 0, 2);  // extra length
      le(&central, 0, 2);  // comment length
      le(&central, 0, 2);  // disk number
      le(&central, 0, 2);  // internal attributes
      le(&central, 0, 4);  // external attributes
      le(&central, offset, 4);
      central.insert(central.end(), f.name.begin(), f.name.end());
    }
    // Must be taken before central is appended, since the end record gives the position where it
    // starts.
    uint64_t central_offset = out.size();
    if (central_offset > 0xFFFFFFFFu || central.size() > 0xFFFFFFFFu) return nullptr;
    out.insert(out.end(), central.begin(), central.end());
    le(&out, 0x06054B50, 4);
    le(&out, 0, 2);
    le(&out, 0, 2);
    // The count appears twice, for this disk and for the whole archive, which are the same in a
    // single-part archive.
    le(&out, zip->files.size(), 2);
    le(&out, zip->files.size(), 2);
    le(&out, central.size(), 4);
    le(&out, central_offset, 4);
    le(&out, 0, 2);  // comment length
    return kd::malloc_copy(out, out_len);
  } catch (...) {
    return nullptr;
  }
}

}  // extern "C"
