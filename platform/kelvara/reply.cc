#include "reply.h"

#include "kelvara/lk.h"

namespace lk {
namespace {

bool parse_id(const uint8_t* id, size_t len, uint64_t* out) {
  if (!id || len == 0 || len > 20) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < len; ++i) {
    if (id[i] < '0' || id[i] > '9') return false;
    uint64_t d = id[i] - '0';
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

}  // namespace

int classify_body(const uint8_t* body, size_t len) noexcept {
  bool comma = false;
  for (size_t i = 0; i < len; ++i) {
    uint8_t c = body[i];
    if (c == '\r' || c == '\n') break;
    if (c == '=') return LK_RESPONSE_KVS;
    if (c == ',') comma = true;
  }
  return comma ? LK_RESPONSE_CSV : LK_RESPONSE_RAW;
}

bool make_reply(const uint8_t* id, size_t id_len, const uint8_t* body, size_t body_len,
                Reply* out) noexcept {
  out->id_ok = parse_id(id, id_len, &out->id);
  out->type = classify_body(body, body_len);
  out->pairs.reset();
  out->text.clear();
  if (out->type == LK_RESPONSE_KVS) {
    out->pairs.reset(K_hash_dict_create_request());
    if (!out->pairs) return false;
    K_stx_parse_kv(body, body_len, out->pairs.get());
    return true;
  }
  try {
    if (body_len) out->text.assign(reinterpret_cast<const char*>(body), body_len);
  } catch (...) {
    return false;
  }
  return true;
}

ReplyReader::ReplyReader(size_t max_size) : reader_(K_stx_reader_create(max_size)) {}

ReplyReader::~ReplyReader() { K_stx_reader_destroy(reader_); }

void ReplyReader::feed(const void* bytes, size_t n) {
  if (reader_ && n) K_stx_reader_feed(reader_, bytes, n);
}

int ReplyReader::next(Reply* out, const char** reason) {
  if (reason) *reason = nullptr;
  if (!reader_) return K_STX_INCOMPLETE;
  K_stx_msg_t msg;
  int rc = K_stx_reader_next(reader_, &msg);
  if (rc == K_STX_MALFORMED) {
    if (reason) *reason = msg.reason;
    return rc;
  }
  if (rc != K_STX_COMPLETE) return K_STX_INCOMPLETE;
  if (!make_reply(msg.id, msg.id_len, msg.body, msg.body_len, out)) {
    if (reason) *reason = "out of memory";
    return K_STX_MALFORMED;
  }
  return rc;
}

}  // namespace lk
