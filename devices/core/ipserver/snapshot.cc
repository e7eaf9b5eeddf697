// The snapshot of the identified devices, the address text and the device information text.

#include <new>
#include <string>
#include <vector>

#include "core/dev/device.h"
#include "core/ipserver/registry.h"
#include "kbase/hash_dict.h"

// A detached copy of the client records. The entries own their strings, so the pointers handed out
// by the accessors stay valid until the snapshot is destroyed, whatever happens to the clients
// meanwhile.
struct KD_enumerate_ipclient_s {
  struct Entry {
    KD_dev_type_t type;
    std::string serialnum;
    std::string ipaddr;
    uint16_t port;
    bool tls;
    bool idle;
    int64_t connected_ts;
    int64_t last_used_ts;
    std::string dev_info;
  };
  std::vector<Entry> entries;
};

namespace kd::ipserver {
namespace {

bool needs_quotes(const std::string& s) { return s.find_first_of(";=\"\\") != std::string::npos; }

// Text containing a separator, a quote or a backslash is wrapped in quotes, with quotes and
// backslashes escaped, so it can be split again: a;b becomes "a;b", and a"b becomes "a\"b". Other
// text, the empty string included, goes out as it is. `v` must not be null.
void append_value(std::string* out, const char* v) {
  const std::string s(v);
  if (!needs_quotes(s)) {
    *out += s;
    return;
  }
  *out += '"';
  for (char c : s) {
    if (c == '"' || c == '\\') *out += '\\';
    *out += c;
  }
  *out += '"';
}

// The one bounds check behind the accessors: a null snapshot and an index past the end both give
// null, which each accessor turns into its own default.
const KD_enumerate_ipclient_s::Entry* at(const KD_enumerate_ipclient_t* s, size_t i) {
  return s != nullptr && i < s->entries.size() ? &s->entries[i] : nullptr;
}

}  // namespace

// The brackets keep the port apart from the colons inside an IPv6 address.
std::string addr_text(const std::string& addr, int family, int port) {
  const bool v6 = family == K_IO_NET_IPV6;
  return (v6 ? "[" : "") + addr + (v6 ? "]" : "") + ":" + std::to_string(port);
}

// The buffers start as empty strings, so the text is well formed even if a lookup writes nothing.
std::string build_addr_str(K_io_t* io) {
  char peer[64] = "";
  K_io_peer_addr(io, peer, sizeof peer);
  const int family = K_io_peer_family(io);
  if (!K_io_proxy_relayed(io)) return addr_text(peer, family, K_io_peer_port(io));
  char source[64] = "";
  K_io_proxy_peer_addr(io, source, sizeof source);
  std::string text = addr_text(source, K_io_proxy_peer_family(io), K_io_proxy_peer_port(io));
  const bool v6 = family == K_IO_NET_IPV6;
  // The relaying peer is named without its port; the port in the text is the source's.
  return text + " PROXIED through " + (v6 ? "[" : "") + peer + (v6 ? "]" : "");
}

std::string serialise_info(const K_hash_dict_t* info) {
  std::string out;
  size_t pos = 0;
  const char* key;
  const char* value;
  while (K_hash_dict_next(info, &pos, &key, &value)) {
    // Testing `out` is enough to tell the first pair: even an empty key and value leave '='
    // behind.
    if (!out.empty()) out += ';';
    append_value(&out, key);
    out += '=';
    append_value(&out, value);
  }
  return out;
}

}  // namespace kd::ipserver

namespace ks = kd::ipserver;

extern "C" {

// Copies under `mu`, so the entries describe one moment. Both maps are sorted, giving order by
// type and then by serial number. Clients without a serial number are not in the inner map and so
// not in the snapshot. Null means that memory ran out.
KD_EXPORT KD_enumerate_ipclient_t* KD_enumerate_ipclient_create(void) noexcept {
  auto* snap = new (std::nothrow) KD_enumerate_ipclient_s;
  if (snap == nullptr) return nullptr;
  ks::Registry& r = ks::registry();
  std::lock_guard<std::mutex> lock(r.mu);
  try {
    for (const auto& [type, server] : r.servers) {
      for (const auto& [serial, c] : server->clients_by_serial) {
        // Filled by position, so the order here must follow the fields of Entry. This is the state
        // for a lent connection: not idle, with the address kept in the record.
        KD_enumerate_ipclient_s::Entry e{
            c->type,     c->serialnum, c->ipaddr,       static_cast<uint16_t>(c->port),
            c->tls,      false,        c->connected_ts, c->last_used_ts,
            c->info_text};
        // The connection is at the server, so address, port and TLS are read from it and replace
        // the kept values.
        if (c->io != nullptr) {
          char addr[64] = "";
          K_io_peer_addr(c->io, addr, sizeof addr);
          e.ipaddr = addr;
          e.port = static_cast<uint16_t>(K_io_peer_port(c->io));
          e.tls = K_io_layer_find(c->io, "TLS") >= 0;
          e.idle = true;
        }
        snap->entries.push_back(std::move(e));
      }
    }
  } catch (...) {
    // Copying strings or growing the vector can throw, and an exception leaving a noexcept
    // function would end the process; the partial snapshot is freed instead.
    delete snap;
    return nullptr;
  }
  return snap;
}

// Null is accepted, as `delete` ignores it. Strings obtained from the accessors end here.
KD_EXPORT void KD_enumerate_ipclient_destroy(KD_enumerate_ipclient_t* s) noexcept { delete s; }

KD_EXPORT size_t KD_enumerate_ipclient_len(const KD_enumerate_ipclient_t* s) noexcept {
  return s != nullptr ? s->entries.size() : 0;
}

KD_EXPORT KD_dev_type_t KD_enumerate_ipclient_type(const KD_enumerate_ipclient_t* s,
                                                   size_t i) noexcept {
  auto* e = ks::at(s, i);
  return e != nullptr ? e->type : 0;
}

KD_EXPORT const char* KD_enumerate_ipclient_serialnum(const KD_enumerate_ipclient_t* s,
                                                      size_t i) noexcept {
  auto* e = ks::at(s, i);
  return e != nullptr ? e->serialnum.c_str() : nullptr;
}

KD_EXPORT const char* KD_enumerate_ipclient_ipaddr(const KD_enumerate_ipclient_t* s,
                                                   size_t i) noexcept {
  auto* e = ks::at(s, i);
  return e != nullptr ? e->ipaddr.c_str() : nullptr;
}

KD_EXPORT uint16_t KD_enumerate_ipclient_port(const KD_enumerate_ipclient_t* s, size_t i) noexcept {
  auto* e = ks::at(s, i);
  return e != nullptr ? e->port : 0;
}

KD_EXPORT bool KD_enumerate_ipclient_tls(const KD_enumerate_ipclient_t* s, size_t i) noexcept {
  auto* e = ks::at(s, i);
  return e != nullptr && e->tls;
}

// An index past the end reads as idle, so check against the length before relying on the answer.
KD_EXPORT bool KD_enumerate_ipclient_idle(const KD_enumerate_ipclient_t* s, size_t i) noexcept {
  auto* e = ks::at(s, i);
  return e == nullptr || e->idle;
}

KD_EXPORT int64_t KD_enumerate_ipclient_connected_ts(const KD_enumerate_ipclient_t* s,
                                                     size_t i) noexcept {
  auto* e = ks::at(s, i);
  return e != nullptr ? e->connected_ts : 0;
}

KD_EXPORT int64_t KD_enumerate_ipclient_last_used_ts(const KD_enumerate_ipclient_t* s,
                                                     size_t i) noexcept {
  auto* e = ks::at(s, i);
  return e != nullptr ? e->last_used_ts : 0;
}

KD_EXPORT const char* KD_enumerate_ipclient_dev_info(const KD_enumerate_ipclient_t* s,
                                                     size_t i) noexcept {
  auto* e = ks::at(s, i);
  return e != nullptr ? e->dev_info.c_str() : nullptr;
}

}  // extern "C"
