// The STX key=value codec: frame reader, streaming reader, key=value scanner and writers.

#include "kbase/stx.h"

#include <cstring>
#include <string>
#include <string_view>

#include "formats/stx_kv.h"

namespace {

constexpr char kStx = K_STX_STX;
constexpr char kEtx = K_STX_ETX;
constexpr char kFs = K_STX_FS;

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
  size_t end = in.find_first_of(std::string_view("\x02\x03", 2), 1);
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

bool needs_quotes(std::string_view v) {
  return v.find_first_of(std::string_view("\r\n\"\x02\x03\x1c", 6)) != std::string_view::npos;
}

void add_without(K_buf_t* out, std::string_view s, std::string_view drop) {
  while (!s.empty()) {
    size_t cut = s.find_first_of(drop);
    size_t take = cut == std::string_view::npos ? s.size() : cut;
    K_buf_add(out, s.data(), take);
    s.remove_prefix(cut == std::string_view::npos ? s.size() : cut + 1);
  }
}

// The whole value, NUL bytes included: the walk gives only its start, the lookup its length
// (when the lookup finds this very value; a multi-valued key's later values fall back to strlen).
std::string_view value_of(const K_hash_dict_t* dict, const char* key, const char* value) {
  if (!value) return {};
  size_t len = 0;
  if (key && K_hash_dict_get_len(dict, key, std::strlen(key), &len) == value) return {value, len};
  return value;
}

// STX and ETX delimit frames, and no quoting can carry them: a reader cuts the frame at either.
constexpr std::string_view kFraming("\x02\x03", 2);

void write_kv(K_buf_t* out, const K_hash_dict_t* dict) {
  size_t pos = 0;
  const char* key = nullptr;
  const char* value = nullptr;
  while (K_hash_dict_next(dict, &pos, &key, &value)) {
    std::string_view v = value_of(dict, key, value);
    add_without(out, key ? key : "", kFraming);
    K_buf_add_byte(out, '=');
    if (needs_quotes(v)) {
      K_buf_add_byte(out, '"');
      for (char c : v) {
        if (c == kStx || c == kEtx) continue;
        if (c == '"') K_buf_add_byte(out, '"');
        K_buf_add_byte(out, static_cast<uint8_t>(c));
      }
      K_buf_add_byte(out, '"');
    } else {
      K_buf_add(out, v.data(), v.size());  // holds no STX or ETX: those force quoting
    }
    K_buf_add(out, "\r\n", 2);
  }
}

bool write_frame_start(K_buf_t* out, const void* id, size_t id_len) {
  if (!out || (!id && id_len > 0)) return false;
  K_buf_add_byte(out, K_STX_STX);
  if (id_len > 0)
    add_without(out, std::string_view(static_cast<const char*>(id), id_len),
                std::string_view("\x02\x03\x1c", 3));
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
    size_t stop = p.find_first_of(std::string_view("\x02\x03", 2));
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
    add_without(out, std::string_view(static_cast<const char*>(body), body_len), kFraming);
  K_buf_add_byte(out, K_STX_ETX);
  return true;
}

}  // extern "C"
