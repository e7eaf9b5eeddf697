// Allow lists.

#include "core/denylist/allowlist.h"

#include <arpa/inet.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/logging.h"

namespace {

// One network: an address belongs to it when the lengths are equal and all bits set in mask agree.
struct Entry {
  uint8_t addr[16];
  uint8_t mask[16];
  int len;  // 4 or 16
};

// The 4 or 16 bytes of an address text; 0 when it is neither form.
int to_bin(const std::string& text, uint8_t out[16]) {
  memset(out, 0, 16);
  if (inet_pton(AF_INET, text.c_str(), out) == 1) return 4;
  if (inet_pton(AF_INET6, text.c_str(), out) == 1) return 16;
  return 0;
}

constexpr uint8_t kV4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) is IPv4 a.b.c.d, as the connections report their
// peers: its 4 bytes move to the front.
int unmap_v4(uint8_t bytes[16], int len) {
  if (len != 16 || memcmp(bytes, kV4MappedPrefix, 12) != 0) return len;
  memmove(bytes, bytes + 12, 4);
  memset(bytes + 4, 0, 12);
  return 4;
}

// An entry of IPv4-mapped addresses whose mask keeps the whole mapped prefix is the IPv4
// network it names.
void unmap_v4_entry(Entry* e) {
  if (e->len != 16 || memcmp(e->addr, kV4MappedPrefix, 12) != 0) return;
  for (int i = 0; i < 12; ++i)
    if (e->mask[i] != 0xff) return;
  e->len = unmap_v4(e->addr, 16);
  memmove(e->mask, e->mask + 12, 4);
  memset(e->mask + 4, 0, 12);
}

std::string trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  // The last search cannot fail, since a character that is not blank was found above.
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Applies the mask text after '/' to `e`; false (the entry stays exact) with the reason logged.
void apply_mask(Entry* e, const std::string& mask, const char* name, const std::string& entry) {
  if (all_digits(mask)) {
    // Three digits are enough for 128, the longest prefix, and keep std::stoi within range.
    if (mask.size() > 3) {
      h_logging_log(H_LOG_WARN, 0, H_LOGID_SYS,
                    "Failed to read whitelist (%s) entry '%s': Failed to read numeric mask", name,
                    entry.c_str());
      return;
    }
    const int bits = std::stoi(mask);
    if (bits > 8 * e->len) {
      h_logging_log(H_LOG_WARN, 0, H_LOGID_SYS,
                    "Failed to read whitelist (%s) entry '%s': Numeric mask is invalid", name,
                    entry.c_str());
      return;
    }
    for (int i = 0; i < e->len; ++i) {
      const int left = bits - 8 * i;
      // Bytes inside the prefix are full, those after it zero, and the one it ends in keeps its
      // high bits: /20 gives ff ff f0 00, the third byte from left = 4.
      e->mask[i] = left >= 8 ? 0xff : left <= 0 ? 0 : uint8_t(0xff << (8 - left));
    }
    return;
  }
  uint8_t m[16];
  // The mask must be of the same family as the address. Its bits are used as written, so they need
  // not be contiguous.
  if (to_bin(mask, m) != e->len) {
    h_logging_log(H_LOG_WARN, 0, H_LOGID_SYS,
                  "Failed to read whitelist (%s) entry '%s': Failed to read mask", name,
                  entry.c_str());
    return;
  }
  memcpy(e->mask, m, 16);
}

}  // namespace

struct h_whitelist_s {
  std::vector<Entry> entries;
};

h_whitelist_t* h_whitelist_create() { return new h_whitelist_s; }

void h_whitelist_destroy(h_whitelist_t* list) { delete list; }

void h_load_whitelist(h_whitelist_t* list, h_settings_key_t id) {
  const char* value = h_settings_get_value(id);
  const char* name = h_settings_get_key_name_dot(id);
  h_load_whitelist_text(list, value ? value : H_WHITELIST_DEFAULT, name ? name : "");
}

void h_load_whitelist_text(h_whitelist_t* list, const char* text, const char* name) {
  if (!list || !text) return;
  const std::string all = text;
  size_t pos = 0;
  // Handling the last entry sets pos to size + 1, which ends the loop; a trailing comma only adds
  // an empty entry that is skipped.
  while (pos <= all.size()) {
    size_t end = all.find(',', pos);
    if (end == std::string::npos) end = all.size();
    const std::string entry = trim(all.substr(pos, end - pos));
    pos = end + 1;
    if (entry.empty()) continue;

    const size_t slash = entry.find('/');
    const std::string addr = trim(entry.substr(0, slash));
    if (addr.empty()) {
      h_logging_log(H_LOG_WARN, 0, H_LOGID_SYS, "Failed to read whitelist (%s) entry", name);
      continue;
    }
    Entry e{};
    e.len = to_bin(addr, e.addr);
    if (e.len == 0) {
      h_logging_log(H_LOG_WARN, 0, H_LOGID_SYS,
                    "Failed to read whitelist (%s) entry '%s': Failed to bin convert", name,
                    entry.c_str());
      continue;
    }
    // Has to come before apply_mask: an entry with no mask, or with one that is refused, then
    // names exactly one address.
    memset(e.mask, 0xff, size_t(e.len));
    if (slash != std::string::npos) apply_mask(&e, trim(entry.substr(slash + 1)), name, entry);
    // Done after the mask is known, because the mask decides whether the entry can become IPv4.
    unmap_v4_entry(&e);
    list->entries.push_back(e);
    h_logging_log(H_LOG_INFO, 0, H_LOGID_SYS, "Loaded allow list (%s) entry '%s'", name,
                  entry.c_str());
  }
}

bool h_is_ipaddr_whitelisted(const h_whitelist_t* list, const char* address) {
  if (!list || !address) return false;
  uint8_t a[16];
  const int len = unmap_v4(a, to_bin(trim(address), a));
  if (len == 0) return false;
  for (const Entry& e : list->entries) {
    if (e.len != len) continue;
    bool match = true;
    for (int i = 0; i < len && match; ++i) match = ((a[i] ^ e.addr[i]) & e.mask[i]) == 0;
    if (match) return true;
  }
  return false;
}
