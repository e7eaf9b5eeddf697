// Log lines about connections: peer addresses, I/O traces and the deny list's lines.

#include <charconv>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

#include "core/log/logging.h"

namespace {

// Formats what the log says about a connection and hands it to the logger under the connection's
// id, with 0 standing for a null connection. The I/O trace functions share one hex dump and differ
// in level and id kind. The deny-list functions that take a K_io_t build the address text in a
// stack buffer and pass it to their _at counterparts, which compose the line, so a caller already
// holding id and address text can call those directly. Nothing is kept between calls.
uint64_t io_id(const K_io_t* io) { return io ? K_io_id(io) : 0; }

// "READ" or "WRITE" and the bytes as hex, sixteen to a line, each line after a tab.
void io_trace(uint32_t level, int id_kind, K_io_t* io, int trace_kind, const void* data,
              size_t len) {
  if (trace_kind == H_LOGGING_TRACE_SKIP) return;
  const char* word = trace_kind == H_LOGGING_TRACE_READ    ? "READ"
                     : trace_kind == H_LOGGING_TRACE_WRITE ? "WRITE"
                                                           : "UNKNOWN";
  std::string dump;
  const auto* bytes = static_cast<const unsigned char*>(data);
  if (!bytes || len == 0) {
    dump = "\t<No Data>";
  } else {
    // Twenty bytes give two lines: offset 0000 with sixteen bytes, then offset 0010 with the
    // remaining four. The break is written before each line but the first, so the dump does not
    // end in one.
    for (size_t i = 0; i < len; i += 16) {
      if (i) dump += '\n';
      char cell[32];
      snprintf(cell, sizeof cell, "\t%04zx:", i);
      dump += cell;
      for (size_t j = i; j < len && j < i + 16; ++j) {
        snprintf(cell, sizeof cell, " %02x", bytes[j]);
        dump += cell;
      }
    }
  }
  h_logging_log(level, io_id(io), id_kind, "%s\n%s", word, dump.c_str());
}

}  // namespace

void h_logging_io_trace_tran(K_io_t* io, int trace_kind, const void* data, size_t len) {
  io_trace(H_LOG_TRAN_IO, H_LOGID_CONN, io, trace_kind, data, len);
}

void h_logging_io_trace_kelvara(K_io_t* io, int trace_kind, const void* data, size_t len) {
  io_trace(H_LOG_KEL_IO, H_LOGID_K_CONN, io, trace_kind, data, len);
}

// A null connection yields an empty string, and a buffer of nonzero size is terminated on every
// path. With a null buffer or size 0 nothing is written.
const char* h_logging_gen_addr(const K_io_t* io, char* buf, size_t size) {
  if (!buf || !size) return buf;
  buf[0] = '\0';
  if (!io) return buf;
  char addr[256] = "";
  const bool proxied = K_io_proxy_relayed(io);
  int family, port;
  // Address, family and port are taken from the same source, so a relayed client's address is
  // never paired with the relay's port.
  if (proxied) {
    K_io_proxy_peer_addr(io, addr, sizeof addr);
    family = K_io_proxy_peer_family(io);
    port = K_io_proxy_peer_port(io);
  } else {
    K_io_peer_addr(io, addr, sizeof addr);
    family = K_io_peer_family(io);
    port = K_io_peer_port(io);
  }
  // "addr:port", the address in brackets for IPv6, " (PROXIED)" after a relayed one. Put
  // together by hand: deny-list lines carry it on every request of a busy client.
  const bool v6 = family == K_IO_NET_IPV6;
  // Room for the longest case: 255 address characters, two brackets, a colon, 11 characters of
  // port and 10 of the suffix make 279 of 288.
  char text[sizeof addr + 32];
  size_t n = 0;
  auto put = [&](std::string_view s) {
    const size_t k = s.size() < sizeof text - n ? s.size() : sizeof text - n;
    memcpy(text + n, s.data(), k);
    n += k;
  };
  if (v6) put("[");
  put(addr);
  if (v6) put("]");
  put(":");
  char digits[16];
  // to_chars writes no terminator, so the length comes from the end pointer it returns.
  put(std::string_view(digits, std::to_chars(digits, digits + sizeof digits, port).ptr - digits));
  if (proxied) put(" (PROXIED)");
  const size_t k = n < size - 1 ? n : size - 1;
  memcpy(buf, text, k);
  buf[k] = '\0';
  return buf;
}

void h_logging_log_whitelisted(const K_io_t* io, int id_kind, const char* text) {
  const K_log_part_t part{text ? text : "", text ? strlen(text) : 0};
  h_logging_log_whitelisted_parts(io, id_kind, &part, 1);
}

void h_logging_log_whitelisted_parts(const K_io_t* io, int id_kind, const K_log_part_t* text,
                                     size_t count) {
  char addr[320];
  h_logging_gen_addr(io, addr, sizeof addr);
  h_logging_log_whitelisted_parts_at(io_id(io), addr, id_kind, text, count);
}

// `addr` must not be null, since its length is taken here; a null `text` gives the line without a
// reason.
void h_logging_log_whitelisted_parts_at(uint64_t id, const char* addr, int id_kind,
                                        const K_log_part_t* text, size_t count) {
  // "(ALERT) <addr> is allow listed: Ignoring violation - <text>", joined by the logger: it goes
  // out on every request of an allow-listed client over the deny list's limits.
  constexpr size_t kMaxParts = 8;
  constexpr std::string_view kHead = "(ALERT) ";
  constexpr std::string_view kMiddle = " is allow listed: Ignoring violation - ";
  K_log_part_t parts[3 + kMaxParts] = {
      {kHead.data(), kHead.size()}, {addr, strlen(addr)}, {kMiddle.data(), kMiddle.size()}};
  size_t n = 3;
  // Declared outside the branch because `parts` points into it until the logger call below has
  // returned.
  std::string joined;  // only for more parts than fit
  // Eight reason parts fit beside the three fixed ones; nine or more are joined into a single
  // part, so the array cannot overflow and no text is dropped.
  if (text && count > kMaxParts) {
    for (size_t i = 0; i < count; ++i) joined.append(text[i].text, text[i].len);
    parts[n++] = {joined.data(), joined.size()};
  } else {
    for (size_t i = 0; text && i < count; ++i) parts[n++] = text[i];
  }
  h_logging_log_parts(H_LOG_WARN, id, id_kind, parts, n);
}

void h_logging_log_blacklist_banned(const K_io_t* io, int id_kind, int64_t expires) {
  char addr[320];
  // h_logging_gen_addr returns the buffer it filled, so the call can serve directly as the address
  // argument.
  h_logging_log_blacklist_banned_at(io_id(io), h_logging_gen_addr(io, addr, sizeof addr), id_kind,
                                    expires);
}

void h_logging_log_blacklist_banned_at(uint64_t id, const char* addr, int id_kind,
                                       int64_t expires) {
  h_logging_log(H_LOG_CONN, id, id_kind, "(ABORT) %s is banned (expires %lld): Refusing connection",
                addr, static_cast<long long>(expires));
}

void h_logging_log_blacklist_disconnect(const K_io_t* io, int id_kind, const char* text,
                                        int64_t expires) {
  char addr[320];
  h_logging_log_blacklist_disconnect_at(io_id(io), h_logging_gen_addr(io, addr, sizeof addr),
                                        id_kind, text, expires);
}

void h_logging_log_blacklist_disconnect_at(uint64_t id, const char* addr, int id_kind,
                                           const char* text, int64_t expires) {
  h_logging_log(H_LOG_WARN, id, id_kind,
                "(ABORT) Disconnecting %s adding to ban list (expires %lld): %s", addr,
                static_cast<long long>(expires), text ? text : "");
}
