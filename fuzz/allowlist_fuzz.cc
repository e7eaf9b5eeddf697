// Allow-list settings and the addresses matched against them: any entry text loads without
// harm, an address always matches the exact entry made of it, an IPv4 address never matches a
// list of IPv6 networks only, and its IPv4-mapped form is the same address.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <arpa/inet.h>

#include "core/denylist/allowlist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.c_str();  // settings are NUL-terminated text
  // The list before the first line feed, the address after it.
  const size_t nl = text.find('\n');
  const std::string entries = text.substr(0, nl);
  const std::string address = nl == std::string::npos ? "" : text.substr(nl + 1);

  h_whitelist_t* list = h_whitelist_create();
  h_load_whitelist_text(list, entries.c_str(), "fuzz.list");
  h_is_ipaddr_whitelisted(list, address.c_str());
  h_whitelist_destroy(list);

  unsigned char bytes[16];
  const bool v4 = inet_pton(AF_INET, address.c_str(), bytes) == 1;
  const bool v6 = !v4 && inet_pton(AF_INET6, address.c_str(), bytes) == 1;
  if (v4 || v6) {
    h_whitelist_t* exact = h_whitelist_create();
    h_load_whitelist_text(exact, address.c_str(), "fuzz.exact");
    if (!h_is_ipaddr_whitelisted(exact, address.c_str())) std::abort();
    h_whitelist_destroy(exact);
  }
  if (v4) {
    h_whitelist_t* six = h_whitelist_create();
    h_load_whitelist_text(six, "::/0,::/80,fc00::/7", "fuzz.six");
    if (h_is_ipaddr_whitelisted(six, address.c_str())) std::abort();
    h_whitelist_destroy(six);
    const std::string mapped = "::ffff:" + address;
    h_whitelist_t* as_mapped = h_whitelist_create();
    h_load_whitelist_text(as_mapped, mapped.c_str(), "fuzz.mapped");
    if (!h_is_ipaddr_whitelisted(as_mapped, address.c_str())) std::abort();
    h_whitelist_destroy(as_mapped);
    h_whitelist_t* as_four = h_whitelist_create();
    h_load_whitelist_text(as_four, address.c_str(), "fuzz.four");
    if (!h_is_ipaddr_whitelisted(as_four, mapped.c_str())) std::abort();
    h_whitelist_destroy(as_four);
  }
  return 0;
}
