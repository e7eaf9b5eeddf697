// The PROXY protocol header (versions 1 and 2) as a pure parser.

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <string_view>

#include "kbase/io.h"
#include "kbase/status.h"

namespace {

// Parses a PROXY protocol header at the start of a buffer, in its text or its binary form, and
// keeps no state between calls. K_io_proxy_parse tells the version by the first byte and hands
// over to parse_v1 or parse_v2. The result is the header's length, 0 when more bytes are needed,
// or -1 with a text in errbuf. After a 0 the caller tries again with the same bytes and the new
// ones behind them. The output counts only when the result is positive, as a refusal may leave it
// partly filled.
constexpr unsigned char kV2Sig[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                      0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::string_view kV1Sig = "PROXY ";
constexpr size_t kV1Max = 107;  // the longest line version 1 allows, CRLF included

int64_t refuse(const std::string& why, char* errbuf, size_t errlen) {
  k::copy_text("PROXY header: " + why, errbuf, errlen);
  return -1;
}

bool parse_port(std::string_view s, int* out) {
  // Refuses leading zeros, so "0" passes and "080" does not. Five digits at most keep v within
  // 99999, far from overflow.
  if (s.empty() || s.size() > 5 || (s.size() > 1 && s[0] == '0')) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > 65535) return false;
  *out = v;
  return true;
}

bool parse_addr(std::string_view s, bool v6, char* out, size_t outlen) {
  if (s.empty() || s.size() >= 46) return false;
  // Filtering the characters first also refuses a zero byte, at which inet_pton would stop and
  // accept just the part before it.
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || c == '.' ||
              (v6 && (c == ':' || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
    if (!ok) return false;
  }
  std::string text(s);
  unsigned char bin[16];
  if (inet_pton(v6 ? AF_INET6 : AF_INET, text.c_str(), bin) != 1) return false;
  // The normal text form, so that one address always reads the same.
  return inet_ntop(v6 ? AF_INET6 : AF_INET, bin, out, static_cast<socklen_t>(outlen)) != nullptr;
}

int64_t parse_v1(const unsigned char* d, size_t len, size_t max_len, K_io_proxy_header_t* out,
                 char* errbuf, size_t errlen) {
  size_t limit = kV1Max;
  // A max_len of 0 sets no limit of the caller's own, and one above 107 changes nothing.
  if (max_len && max_len < limit) limit = max_len;
  size_t scan = len < limit ? len : limit;
  size_t nl = 0;
  bool found = false;
  for (size_t i = 0; i < scan; ++i) {
    if (d[i] == '\n') {
      nl = i;
      found = true;
      break;
    }
    // A CR that is the last byte so far is not judged, since its LF may still be on the way.
    if (d[i] == '\r' && i + 1 < len && d[i + 1] != '\n')
      return refuse("CR without LF", errbuf, errlen);
  }
  if (!found) {
    // 60 bytes without a line end ask for more, while 107 are refused, as no valid line could
    // still follow.
    if (len >= limit) {
      return refuse("no end of line within " + std::to_string(limit) + " bytes", errbuf, errlen);
    }
    return 0;
  }
  if (nl == 0 || d[nl - 1] != '\r') return refuse("line does not end in CRLF", errbuf, errlen);
  // The caller has matched the six signature bytes, so the CR is at index 6 or later and the
  // length cannot wrap below zero. For a line that ends right after the signature, nl is 7 and the
  // view is empty.
  std::string_view line(reinterpret_cast<const char*>(d) + kV1Sig.size(), nl - 1 - kV1Sig.size());
  size_t sp = line.find(' ');
  std::string_view proto = line.substr(0, sp);
  *out = K_io_proxy_header_t{};
  out->version = 1;
  if (proto == "UNKNOWN") return static_cast<int64_t>(nl + 1);  // the rest is to be ignored
  bool v6;
  if (proto == "TCP4") {
    v6 = false;
  } else if (proto == "TCP6") {
    v6 = true;
  } else {
    return refuse("unknown protocol '" + std::string(proto.substr(0, 16)) + "'", errbuf, errlen);
  }
  std::string_view f[4];
  std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
  for (int i = 0; i < 4; ++i) {
    size_t p = rest.find(' ');
    // The first three fields must be followed by a space and the fourth must not, which refuses
    // both missing and extra fields. A doubled space makes an empty field, which parse_addr or
    // parse_port turns down.
    if ((i < 3) != (p != std::string_view::npos))
      return refuse("expected 6 fields", errbuf, errlen);
    f[i] = rest.substr(0, p);
    rest = i < 3 ? rest.substr(p + 1) : std::string_view();
  }
  if (!parse_addr(f[0], v6, out->src_addr, sizeof out->src_addr) ||
      !parse_addr(f[1], v6, out->dst_addr, sizeof out->dst_addr)) {
    return refuse("bad address", errbuf, errlen);
  }
  if (!parse_port(f[2], &out->src_port) || !parse_port(f[3], &out->dst_port)) {
    return refuse("bad port", errbuf, errlen);
  }
  // Set only after all four fields have passed.
  out->relayed = true;
  out->family = v6 ? K_IO_NET_IPV6 : K_IO_NET_IPV4;
  return static_cast<int64_t>(nl + 1);
}

int64_t parse_v2(const unsigned char* d, size_t len, size_t max_len, K_io_proxy_header_t* out,
                 char* errbuf, size_t errlen) {
  // The fixed part is 12 signature bytes, one for version and command, one for family and
  // protocol, and two for the length.
  if (len < 16) return 0;
  unsigned version = d[12] >> 4, command = d[12] & 0x0F;
  unsigned af = d[13] >> 4, proto = d[13] & 0x0F;
  if (version != 2) return refuse("unsupported version " + std::to_string(version), errbuf, errlen);
  if (command > 1) return refuse("unknown command " + std::to_string(command), errbuf, errlen);
  if (af > 3 || proto > 2) return refuse("unknown address family", errbuf, errlen);
  // The length is big-endian: bytes 0x00 0x0C give 12, and so a total of 28.
  size_t addr_len = static_cast<size_t>(d[14]) << 8 | d[15];
  size_t total = 16 + addr_len;
  // Checked before asking for more bytes, so an oversized header is refused at once instead of
  // being waited for.
  if (max_len && total > max_len) {
    return refuse(std::to_string(total) + " bytes exceed the limit of " + std::to_string(max_len),
                  errbuf, errlen);
  }
  // IPv4 needs 4 + 4 + 2 + 2 = 12 bytes, IPv6 16 + 16 + 2 + 2 = 36, and unix two paths of 108.
  static const size_t kNeed[4] = {0, 12, 36, 216};  // unspec, IPv4, IPv6, unix
  if (command == 1 && addr_len < kNeed[af])
    return refuse("address block too short", errbuf, errlen);
  if (len < total) return 0;
  *out = K_io_proxy_header_t{};
  out->version = 2;
  // For command 0, and for unspecified or unix addresses, relayed stays false, yet the whole
  // header is still counted as used.
  if (command == 1 && (af == 1 || af == 2)) {
    const unsigned char* a = d + 16;
    size_t alen = af == 1 ? 4 : 16;
    int fam = af == 1 ? AF_INET : AF_INET6;
    inet_ntop(fam, a, out->src_addr, sizeof out->src_addr);
    inet_ntop(fam, a + alen, out->dst_addr, sizeof out->dst_addr);
    // The ports follow both addresses: for IPv4 at offsets 8 and 10 of the block, for IPv6 at 32
    // and 34.
    out->src_port = a[2 * alen] << 8 | a[2 * alen + 1];
    out->dst_port = a[2 * alen + 2] << 8 | a[2 * alen + 3];
    out->relayed = true;
    out->family = af == 1 ? K_IO_NET_IPV4 : K_IO_NET_IPV6;
  }
  // Covers bytes beyond the addresses too, so any extra data in the header is skipped with it.
  return static_cast<int64_t>(total);
}

}  // namespace

extern "C" {

K_EXPORT int64_t K_io_proxy_parse(const void* data, size_t len, size_t max_len,
                                  K_io_proxy_header_t* out, char* errbuf, size_t errlen) noexcept {
  if ((!data && len) || !out) return refuse("invalid argument", errbuf, errlen);
  if (len == 0) return 0;
  const auto* d = static_cast<const unsigned char*>(data);
  size_t n;
  if (d[0] == kV2Sig[0]) {
    // Compares only the bytes that are there, so a wrong start is refused from the first differing
    // byte while a matching beginning waits for more.
    n = len < sizeof kV2Sig ? len : sizeof kV2Sig;
    if (std::memcmp(d, kV2Sig, n) != 0) return refuse("not a PROXY header", errbuf, errlen);
    return parse_v2(d, len, max_len, out, errbuf, errlen);
  }
  n = len < kV1Sig.size() ? len : kV1Sig.size();
  if (std::memcmp(d, kV1Sig.data(), n) != 0) return refuse("not a PROXY header", errbuf, errlen);
  // parse_v1 skips the whole signature without checking, so it must not run on part of one.
  if (len < kV1Sig.size()) return 0;
  return parse_v1(d, len, max_len, out, errbuf, errlen);
}

}  // extern "C"
