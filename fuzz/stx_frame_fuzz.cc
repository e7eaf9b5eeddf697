// STX frames: reading a buffer at once and through the streaming reader in two pieces gives the
// same answers; every answer consumes bytes or waits; each body's pairs written back as a frame
// read back as one frame with the same identifier and pairs (outer blanks aside; bodies without
// NUL bytes).

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kbase/buf.h"
#include "kbase/hash_dict.h"
#include "kbase/stx.h"

namespace {

struct Answer {
  int rc;
  std::string id, body, reason;
  bool operator==(const Answer&) const = default;
};

Answer answer_of(int rc, const K_stx_msg_t& m) {
  auto str = [](const uint8_t* p, size_t n) {
    return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
  };
  return {rc, str(m.id, m.id_len), str(m.body, m.body_len), m.reason ? m.reason : ""};
}

std::string_view strip(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

std::vector<std::pair<std::string, std::string>> pairs_of(const K_hash_dict_t* d) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = 0;
  const char* k = nullptr;
  const char* v = nullptr;
  while (K_hash_dict_next(d, &pos, &k, &v)) {
    size_t len = 0;
    const char* full = K_hash_dict_get_len(d, k, std::string_view(k).size(), &len);
    out.emplace_back(k, std::string(strip(std::string_view(full, len))));
  }
  return out;
}

void check_round_trip(const Answer& a) {
  // The dictionary walk gives keys as C text, so a key holding NUL cannot come back whole.
  if (a.body.find('\0') != std::string::npos) return;
  K_hash_dict_t* first = K_hash_dict_create_request();
  K_stx_parse_kv(a.body.data(), a.body.size(), first);
  K_buf_t* out = K_buf_create(0);
  if (!K_stx_write(out, a.id.data(), a.id.size(), first)) std::abort();
  K_stx_msg_t m;
  if (K_stx_read(K_buf_data(out), K_buf_len(out), 0, &m) != K_STX_COMPLETE) std::abort();
  if (m.length != K_buf_len(out)) std::abort();
  if (std::string_view(reinterpret_cast<const char*>(m.id), m.id ? m.id_len : 0) != a.id)
    std::abort();
  K_hash_dict_t* second = K_hash_dict_create_request();
  K_stx_parse_kv(m.body, m.body_len, second);
  if (pairs_of(first) != pairs_of(second)) std::abort();
  K_hash_dict_destroy(second);
  K_buf_destroy(out);
  K_hash_dict_destroy(first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t cut = data[0] % size;
  ++data;
  --size;

  std::vector<Answer> whole;
  for (size_t off = 0;;) {
    K_stx_msg_t m;
    int rc = K_stx_read(data + off, size - off, 0, &m);
    if (rc == K_STX_INCOMPLETE) {
      if (m.length != 0) std::abort();
      break;
    }
    if (m.length == 0 || m.length > size - off) std::abort();
    whole.push_back(answer_of(rc, m));
    if (rc == K_STX_COMPLETE) check_round_trip(whole.back());
    off += m.length;
  }

  std::vector<Answer> streamed;
  K_stx_reader_t* r = K_stx_reader_create(0);
  for (auto [p, n] : {std::pair{data, cut}, std::pair{data + cut, size - cut}}) {
    if (K_stx_reader_feed(r, p, n) != n && p) std::abort();
    K_stx_msg_t m;
    for (int rc; (rc = K_stx_reader_next(r, &m)) != K_STX_INCOMPLETE;)
      streamed.push_back(answer_of(rc, m));
  }
  K_stx_reader_destroy(r);
  if (streamed != whole) std::abort();

  // A bounded reader never holds more than its limit plus one read.
  K_stx_reader_t* small = K_stx_reader_create(64);
  K_stx_reader_feed(small, data, size);
  K_stx_msg_t m;
  while (K_stx_reader_next(small, &m) != K_STX_INCOMPLETE) {
    if (m.body_len + m.id_len + 3 > 64) std::abort();
  }
  if (K_stx_reader_pending(small) > 64) std::abort();
  K_stx_reader_destroy(small);
  return 0;
}
