// The STX key=value codec: frame reader, streaming reader, key=value scanner and writers.

#include "kbase/stx.h"

#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "bytes/buf_impl.h"
#include "formats/stx_kv.h"

namespace {

constexpr char kStx = K_STX_STX;
constexpr char kEtx = K_STX_ETX;
constexpr char kFs = K_STX_FS;

// Byte classes of the writers: what is left out of a field, and what makes a value quoted.
enum : uint8_t {
  kFraming = 1,  // STX, ETX: no field can carry them (a reader cuts the frame at either)
  kField = 2,    // FS: ends the identifier
  kQuoted = 4,   // CR, LF, double quote, STX, ETX, FS: a value holding one is written quoted
};

constexpr std::array<uint8_t, 256> make_classes() {
  std::array<uint8_t, 256> c{};
  c[static_cast<uint8_t>(kStx)] = kFraming | kQuoted;
  c[static_cast<uint8_t>(kEtx)] = kFraming | kQuoted;
  c[static_cast<uint8_t>(kFs)] = kField | kQuoted;
  c['\r'] = c['\n'] = c['"'] = kQuoted;
  return c;
}
constexpr std::array<uint8_t, 256> kClass = make_classes();

uint8_t class_of(char c) { return kClass[static_cast<uint8_t>(c)]; }

// The first STX or ETX of `s`, or npos. Eight bytes at a time: STX and ETX are the only bytes
// that equal 0x02 once bit 0 is cleared, so one zero-byte test finds either.
size_t find_framing(std::string_view s) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  const char* p = s.data();
  const size_t n = s.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    uint64_t x = (w ^ (0x02 * kOnes)) & (0xfe * kOnes);
    if ((x - kOnes) & ~x & (0x80 * kOnes)) break;  // a byte of x is zero
  }
  for (; i < n; ++i)
    if ((p[i] & 0xfe) == 0x02) return i;
  return std::string_view::npos;
}

void set_malformed(K_stx_msg_t* msg, size_t length, const char* reason) {
  msg->length = length;
  msg->reason = reason;
}

int read_frame(std::string_view in, size_t max_size, K_stx_msg_t* msg) {
  *msg = K_stx_msg_t{};
  if (in.empty()) return K_STX_INCOMPLETE;
  if (in[0] != kStx) {
    set_malformed(msg, 1, K_STX_MISSING_STX);
    return K_STX_MALFORMED;
  }
  // A frame ends at its ETX; an STX before it starts a new frame, so this one was cut short.
  // Taking the STX as body text instead would swallow the next request into this one.
  size_t end = find_framing(in.substr(1));
  if (end != std::string_view::npos) ++end;
  if (end != std::string_view::npos && in[end] == kStx) {
    set_malformed(msg, end, K_STX_MISSING_ETX);
    return K_STX_MALFORMED;
  }
  if (end == std::string_view::npos) {
    if (max_size != 0 && in.size() > max_size) {
      set_malformed(msg, in.size(), K_STX_TOO_LARGE);
      return K_STX_MALFORMED;
    }
    return K_STX_INCOMPLETE;
  }
  size_t etx = end;
  if (max_size != 0 && etx + 1 > max_size) {
    set_malformed(msg, etx + 1, K_STX_TOO_LARGE);
    return K_STX_MALFORMED;
  }
  std::string_view frame = in.substr(1, etx - 1);
  size_t fs = frame.find(kFs);
  if (fs == std::string_view::npos) {
    set_malformed(msg, etx + 1, K_STX_MISSING_FS);
    return K_STX_MALFORMED;
  }
  auto bytes = [](std::string_view s) {
    return s.empty() ? nullptr : reinterpret_cast<const uint8_t*>(s.data());
  };
  std::string_view id = frame.substr(0, fs);
  std::string_view body = frame.substr(fs + 1);
  msg->id = bytes(id);
  msg->id_len = id.size();
  msg->body = bytes(body);
  msg->body_len = body.size();
  msg->length = etx + 1;
  return K_STX_COMPLETE;
}

// Copies `s` to `dst` without the bytes of class `drop`; returns the end of what was written.
uint8_t* copy_without(uint8_t* dst, std::string_view s, uint8_t drop) {
  for (char c : s)
    if (!(class_of(c) & drop)) *dst++ = static_cast<uint8_t>(c);
  return dst;
}

// Appends `s` without the bytes of class `drop`. `s` may lie inside `out`.
void add_without(k::Buf& out, std::string_view s, uint8_t drop) {
  const void* src = s.data();
  uint8_t* dst = out.tail(s.size(), &src);
  uint8_t* end = copy_without(dst, std::string_view(static_cast<const char*>(src), s.size()), drop);
  out.commit(static_cast<size_t>(end - dst));
}

// The whole value, NUL bytes included: the walk gives only its start, the lookup its length
// (when the lookup finds this very value; a multi-valued key's later values fall back to strlen).
std::string_view value_of(const K_hash_dict_t* dict, const char* key, const char* value) {
  if (!value) return {};
  size_t len = 0;
  if (key && K_hash_dict_get_len(dict, key, std::strlen(key), &len) == value) return {value, len};
  return value;
}

// One line: key (without STX and ETX), '=', the value (quoted when it holds a byte that forces
// it; STX and ETX left out, double quotes doubled), CR LF. Sized first, written in one piece.
void write_line(k::Buf& out, std::string_view key, std::string_view v) {
  size_t quotes = 0;
  size_t dropped = 0;
  bool quoted = false;
  for (char c : v) {
    uint8_t cl = class_of(c);
    if (!(cl & kQuoted)) continue;
    quoted = true;
    quotes += c == '"';
    dropped += (cl & kFraming) != 0;
  }
  const size_t value_len = quoted ? v.size() - dropped + quotes + 2 : v.size();
  uint8_t* start = out.tail(key.size() + 1 + value_len + 2);
  uint8_t* p = copy_without(start, key, kFraming);
  *p++ = '=';
  if (quoted) {
    *p++ = '"';
    for (char c : v) {
      if (class_of(c) & kFraming) continue;
      if (c == '"') *p++ = '"';
      *p++ = static_cast<uint8_t>(c);
    }
    *p++ = '"';
  } else if (!v.empty()) {
    std::memcpy(p, v.data(), v.size());  // holds no STX or ETX: those force quoting
    p += v.size();
  }
  *p++ = '\r';
  *p++ = '\n';
  out.commit(static_cast<size_t>(p - start));
}

void write_kv(K_buf_t* out, const K_hash_dict_t* dict) {
  size_t pos = 0;
  const char* key = nullptr;
  const char* value = nullptr;
  while (K_hash_dict_next(dict, &pos, &key, &value))
    write_line(out->rep, key ? key : "", value_of(dict, key, value));
}

bool write_frame_start(K_buf_t* out, const void* id, size_t id_len) {
  if (!out || (!id && id_len > 0)) return false;
  K_buf_add_byte(out, K_STX_STX);
  if (id_len > 0)
    add_without(out->rep, std::string_view(static_cast<const char*>(id), id_len),
                kFraming | kField);
  K_buf_add_byte(out, K_STX_FS);
  return true;
}

}  // namespace

// Bytes fed to a streaming reader. After a frame that outgrew the maximum without an ETX, the
// rest of that frame (up to its ETX, or up to an STX that starts a new frame) is dropped quietly:
// reporting it byte by byte as "Missing STX" would only hide the one real fault.
struct K_stx_reader_s {
  std::string bytes;
  size_t start = 0;
  size_t max_size = 0;
  bool skipping = false;

  std::string_view pending() const { return std::string_view(bytes).substr(start); }
  void consume(size_t n) {
    start += n;
    compact();
  }
  // Drops the consumed prefix once it dominates, so a long-lived reader stays small.
  void compact() {
    if (start == bytes.size()) {
      bytes.clear();
      start = 0;
    } else if (start > 4096 && start * 2 > bytes.size()) {
      bytes.erase(0, start);
      start = 0;
    }
  }
};

extern "C" {

int K_stx_read(const void* bytes, size_t n, size_t max_size, K_stx_msg_t* msg) noexcept {
  K_stx_msg_t local;
  K_stx_msg_t* m = msg ? msg : &local;
  if (!bytes) {
    *m = K_stx_msg_t{};
    return K_STX_INCOMPLETE;
  }
  return read_frame(std::string_view(static_cast<const char*>(bytes), n), max_size, m);
}

K_stx_reader_t* K_stx_reader_create(size_t max_size) noexcept {
  try {
    auto* r = new K_stx_reader_s;
    r->max_size = max_size;
    return r;
  } catch (...) {
    return nullptr;
  }
}

void K_stx_reader_destroy(K_stx_reader_t* r) noexcept { delete r; }

size_t K_stx_reader_feed(K_stx_reader_t* r, const void* bytes, size_t n) noexcept {
  if (!r || !bytes) return 0;
  try {
    r->bytes.append(static_cast<const char*>(bytes), n);
    return n;
  } catch (...) {
    return 0;
  }
}

int K_stx_reader_next(K_stx_reader_t* r, K_stx_msg_t* msg) noexcept {
  K_stx_msg_t local;
  K_stx_msg_t* m = msg ? msg : &local;
  *m = K_stx_msg_t{};
  if (!r) return K_STX_INCOMPLETE;
  r->compact();  // the previous answer's pointers are no longer in use
  if (r->skipping) {
    std::string_view p = r->pending();
    size_t stop = find_framing(p);
    if (stop == std::string_view::npos) {
      r->consume(p.size());
      return K_STX_INCOMPLETE;
    }
    r->consume(p[stop] == kEtx ? stop + 1 : stop);
    r->skipping = false;
  }
  std::string_view p = r->pending();
  int rc = read_frame(p, r->max_size, m);
  if (rc == K_STX_MALFORMED) {
    if (m->reason == std::string_view(K_STX_TOO_LARGE) && m->length == p.size() &&
        (p.empty() || p.back() != kEtx))
      r->skipping = true;
    // The report carries no pointers into the bytes, so they can go now.
    r->consume(m->length);
  } else if (rc == K_STX_COMPLETE) {
    // Pointers stay valid until the next call: consume by moving `start` only.
    r->start += m->length;
  }
  return rc;
}

size_t K_stx_reader_pending(const K_stx_reader_t* r) noexcept {
  return r ? r->bytes.size() - r->start : 0;
}

void K_stx_reader_clear(K_stx_reader_t* r) noexcept {
  if (!r) return;
  r->bytes.clear();
  r->start = 0;
  r->skipping = false;
}

size_t K_stx_parse_kv(const void* body, size_t n, K_hash_dict_t* into) noexcept {
  if (!into || (!body && n > 0)) return 0;
  size_t count = 0;
  try {
    std::string_view text(static_cast<const char*>(body), body ? n : 0);
    k::stx::scan_pairs(text, [&](std::string_view key, std::string_view value) {
      const char* v = value.empty() ? "" : value.data();
      if (K_hash_dict_insert_len(into, key.data(), key.size(), v, value.size())) ++count;
    });
  } catch (...) {
  }
  return count;
}

void K_stx_write_kv(K_buf_t* out, const K_hash_dict_t* dict) noexcept {
  if (!out || !dict) return;
  write_kv(out, dict);
}

bool K_stx_write(K_buf_t* out, const void* id, size_t id_len, const K_hash_dict_t* dict) noexcept {
  if (!write_frame_start(out, id, id_len)) return false;
  if (dict) write_kv(out, dict);
  K_buf_add_byte(out, K_STX_ETX);
  return true;
}

bool K_stx_write_raw(K_buf_t* out, const void* id, size_t id_len, const void* body,
                     size_t body_len) noexcept {
  if (!out || (!body && body_len > 0) || (!id && id_len > 0)) return false;
  write_frame_start(out, id, id_len);
  if (body_len > 0)
    add_without(out->rep, std::string_view(static_cast<const char*>(body), body_len), kFraming);
  K_buf_add_byte(out, K_STX_ETX);
  return true;
}

}  // extern "C"
