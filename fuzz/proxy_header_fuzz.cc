// Feeds the PROXY protocol header parser and checks what it promises about its answers: a
// clear refusal or a length within the input and the limit, a header that a byte less leaves
// incomplete, and addresses that read back as addresses.

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kbase/io.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool is_address(const char* text, int family) {
  unsigned char bin[16];
  if (std::memchr(text, '\0', 46) == nullptr) return false;
  return inet_pton(family == K_IO_NET_IPV6 ? AF_INET6 : AF_INET, text, bin) == 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte picks a size limit, so that limits are fuzzed too.
  size_t max_len = 0;
  if (size > 0) {
    max_len = data[0] < 0x80 ? 0 : static_cast<size_t>(data[0] - 0x7F) * 8;
    ++data;
    --size;
  }
  K_io_proxy_header_t h;
  char err[160];
  int64_t r = K_io_proxy_parse(data, size, max_len, &h, err, sizeof err);
  check(r >= -1);
  check(r <= static_cast<int64_t>(size));
  if (r < 0) check(err[0] != '\0' && std::memchr(err, '\0', sizeof err) != nullptr);
  if (r <= 0) return 0;
  if (max_len) check(static_cast<size_t>(r) <= max_len);
  check(h.version == 1 || h.version == 2);
  if (h.relayed) {
    check(h.family == K_IO_NET_IPV4 || h.family == K_IO_NET_IPV6);
    check(is_address(h.src_addr, h.family) && is_address(h.dst_addr, h.family));
    check(h.src_port >= 0 && h.src_port <= 65535 && h.dst_port >= 0 && h.dst_port <= 65535);
  } else {
    check(h.family == K_IO_NET_NONE);
  }
  // One byte short of the header can only ask for more.
  K_io_proxy_header_t g;
  check(K_io_proxy_parse(data, static_cast<size_t>(r) - 1, max_len, &g, nullptr, 0) == 0);
  // A wider limit finds the same header.
  check(K_io_proxy_parse(data, size, 0, &g, nullptr, 0) == r);
  check(g.relayed == h.relayed && g.src_port == h.src_port &&
        std::strcmp(g.src_addr, h.src_addr) == 0);
  return 0;
}
