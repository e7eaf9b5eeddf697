// K_tar_t: a reader of USTAR archives.

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "kdevices/tar.h"

// Parses USTAR archives from memory into a list of records that own copies of their path,
// permissions and data. One load step handles one header block with its data and reports how many
// bytes it used, so a caller can feed an archive piece by piece or have the whole of it loaded in
// a loop. A record is added only after its checksum, size and path have passed and all its data is
// present. The accessors then look records up by index and return null or 0 for a bad one.
struct K_tar_s {
  struct Record {
    std::string path;
    char type = 0;
    K_tar_perms_t perms{};
    std::vector<uint8_t> data;
  };
  // Name and permission pointers handed out by the accessors point into these elements, so loading
  // another record can invalidate them.
  std::vector<Record> records;
};

namespace {

constexpr size_t kBlock = 512;

// Field offsets and sizes of a USTAR header.
constexpr size_t kName = 0, kNameLen = 100;
constexpr size_t kMode = 100, kModeLen = 8;
constexpr size_t kSize = 124, kSizeLen = 12;
constexpr size_t kChecksum = 148, kChecksumLen = 8;
constexpr size_t kType = 156;
constexpr size_t kUser = 265, kGroup = 297, kOwnerLen = 32;
constexpr size_t kPrefix = 345, kPrefixLen = 155;

// A field that fills its whole width has no terminating zero, hence the bounded strnlen. The view
// points into the header and copies nothing.
std::string_view field(const uint8_t* h, size_t off, size_t len) {
  const char* p = reinterpret_cast<const char*>(h + off);
  return std::string_view(p, strnlen(p, len));
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\0')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.remove_suffix(1);
  return s;
}

// An octal number, blanks around it allowed; false for anything else or an empty field.
bool octal(std::string_view s, uint64_t* out) {
  s = trim(s);
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    // The shift test runs before the multiplication: with v below 2^60, v * 8 + 7 still fits in 64
    // bits.
    if (c < '0' || c > '7' || v >> 60) return false;
    v = v * 8 + unsigned(c - '0');
  }
  *out = v;
  return true;
}

// The checksum is the sum of the header's bytes with its own field read as blanks; some writers
// summed signed bytes, so either sum is taken.
bool checksum_ok(const uint8_t* h) {
  uint64_t stored = 0;
  if (!octal(std::string_view(reinterpret_cast<const char*>(h + kChecksum), kChecksumLen),
             &stored))
    return false;
  int64_t sum_unsigned = 0, sum_signed = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    bool in_field = i >= kChecksum && i < kChecksum + kChecksumLen;
    sum_unsigned += in_field ? ' ' : h[i];
    // The two sums differ only for bytes of 0x80 and up: 0xE9 adds 233 to one and -23 to the
    // other.
    sum_signed += in_field ? ' ' : int8_t(h[i]);
  }
  return int64_t(stored) == sum_unsigned || int64_t(stored) == sum_signed;
}

// No absolute path and no ".." component: records are unpacked below a directory of ours.
bool safe_path(std::string_view p) {
  if (!p.empty() && p.front() == '/') return false;
  while (!p.empty()) {
    size_t slash = p.find('/');
    std::string_view part = p.substr(0, slash);
    // Only a whole component counts, so "a/../b" is refused while "a..b" passes.
    if (part == "..") return false;
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  return true;
}

// `out` needs room for the trimmed text and a zero, up to 33 bytes for a full 32-byte field.
void owner(std::string_view s, char* out) {
  s = trim(s);
  std::memcpy(out, s.data(), s.size());
  out[s.size()] = '\0';
}

// Returns a K_TAR_ code. `*used` stays 0 unless a record or an all-zero end block was consumed, so
// after K_TAR_NEED_MORE the caller can retry from the same position with more bytes.
int load(K_tar_t* tar, const uint8_t* d, size_t len, size_t* used) {
  *used = 0;
  if (len < kBlock) return K_TAR_NEED_MORE;
  bool zero = true;
  for (size_t i = 0; i < kBlock && zero; ++i) zero = d[i] == 0;
  if (zero) {
    *used = kBlock;
    return K_TAR_END;
  }
  if (!checksum_ok(d)) return K_TAR_BAD_RECORD;
  uint64_t size = 0;
  if (!octal(field(d, kSize, kSizeLen), &size)) return K_TAR_BAD_RECORD;
  // Data is padded to whole blocks: a size of 700 gives 1211 / 512 = 2 blocks, or 1024 bytes, and
  // a size of 0 gives none.
  uint64_t padded = (size + kBlock - 1) / kBlock * kBlock;
  // The subtraction cannot wrap, since len was checked to be at least one block.
  if (padded > len - kBlock) return K_TAR_NEED_MORE;

  K_tar_s::Record r;
  std::string_view prefix = field(d, kPrefix, kPrefixLen), name = field(d, kName, kNameLen);
  r.path = prefix.empty() ? std::string(name) : std::string(prefix) + "/" + std::string(name);
  // Checked on the joined path, so a ".." from either the prefix or the name is caught.
  if (!safe_path(r.path)) return K_TAR_BAD_RECORD;
  r.type = char(d[kType]);
  std::string_view mode = trim(field(d, kMode, kModeLen));
  if (mode.size() >= 3) {
    // The last three digits are the rights: "0000644" gives 6, 4 and 4. A shorter or non-octal
    // mode leaves them 0 and the record is still accepted.
    std::string_view last = mode.substr(mode.size() - 3);
    bool digits = true;
    for (char c : last) digits = digits && c >= '0' && c <= '7';
    if (digits) {
      r.perms.user_rights = unsigned(last[0] - '0');
      r.perms.group_rights = unsigned(last[1] - '0');
      r.perms.other_rights = unsigned(last[2] - '0');
    }
  }
  owner(field(d, kUser, kOwnerLen), r.perms.user);
  owner(field(d, kGroup, kOwnerLen), r.perms.group);
  // Copies only the real size; the padding is counted in `*used` but not stored.
  r.data.assign(d + kBlock, d + kBlock + size);
  tar->records.push_back(std::move(r));
  *used = kBlock + size_t(padded);
  return K_TAR_RECORD;
}

const K_tar_s::Record* record(const K_tar_t* tar, size_t index) {
  return tar && index < tar->records.size() ? &tar->records[index] : nullptr;
}

}  // namespace

extern "C" {

K_tar_t* K_tar_create(void) noexcept { return new (std::nothrow) K_tar_s; }

void K_tar_destroy(K_tar_t* tar) noexcept { delete tar; }

// `*inout_len` brings in the bytes available and takes back the bytes consumed, which is 0 for
// every result but a record or the end block.
int K_tar_load_record(K_tar_t* tar, const void* data, size_t* inout_len) noexcept {
  if (!inout_len) return K_TAR_INVALID;
  size_t len = *inout_len;
  *inout_len = 0;
  if (!tar || (!data && len)) return K_TAR_INVALID;
  try {
    size_t used = 0;
    int rc = load(tar, static_cast<const uint8_t*>(data), len, &used);
    *inout_len = used;
    return rc;
  } catch (...) {
    return K_TAR_INVALID;
  }
}

// Returns the code that stopped the loop: K_TAR_END at a zero block, or K_TAR_NEED_MORE if the
// data runs out before one. Records loaded before an error stay in `tar`. Each pass consumes at
// least one block, so the loop ends.
int K_tar_load_all_records(K_tar_t* tar, const void* data, size_t len) noexcept {
  auto* p = static_cast<const uint8_t*>(data);
  while (true) {
    size_t n = len;
    int rc = K_tar_load_record(tar, p, &n);
    if (rc != K_TAR_RECORD) return rc;
    p += n;
    len -= n;
  }
}

size_t K_tar_num_records(const K_tar_t* tar) noexcept { return tar ? tar->records.size() : 0; }

char K_tar_get_record_type(const K_tar_t* tar, size_t index) noexcept {
  const auto* r = record(tar, index);
  return r ? r->type : 0;
}

const char* K_tar_get_record_name(const K_tar_t* tar, size_t index) noexcept {
  const auto* r = record(tar, index);
  return r ? r->path.c_str() : nullptr;
}

const uint8_t* K_tar_get_record_data(const K_tar_t* tar, size_t index, size_t* out_len) noexcept {
  if (out_len) *out_len = 0;
  const auto* r = record(tar, index);
  // An empty record gives null just like a bad index; K_tar_num_records tells the two apart.
  if (!r || r->data.empty()) return nullptr;
  if (out_len) *out_len = r->data.size();
  return r->data.data();
}

const K_tar_perms_t* K_tar_get_record_perms(const K_tar_t* tar, size_t index) noexcept {
  const auto* r = record(tar, index);
  return r ? &r->perms : nullptr;
}

}  // extern "C"
