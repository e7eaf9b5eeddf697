#pragma once
// Replies of the payment server as they come off the wire: STX frames whose identifier names
// the request, read into pairs or text. Exported for the fuzz target and the tests only.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "kbase/handles.hpp"
#include "kbase/hash_dict.h"
#include "kbase/stx.h"
#include "kelvara/export.h"

namespace lk {

using DictPtr = k::DictPtr;

// The largest reply frame taken; a longer one is dropped, and its request runs into its timeout.
constexpr size_t kMaxReplyBytes = 128u << 20;

struct Reply {
  bool id_ok = false;  // the identifier is a decimal number that fits 64 bits
  uint64_t id = 0;
  int type = 0;   // LK_response_type_e
  DictPtr pairs;  // LK_RESPONSE_KVS: the pairs (request flags: keys without regard to case)
  std::string text;  // LK_RESPONSE_RAW and LK_RESPONSE_CSV: the body
};

// The type of a reply body: key/value when its first line holds '=', else comma-delimited text
// when that line holds ',', else raw text.
LK_EXPORT int classify_body(const uint8_t* body, size_t len) noexcept;

// Fills `out` from one frame's identifier and body. False only when out of memory.
LK_EXPORT bool make_reply(const uint8_t* id, size_t id_len, const uint8_t* body, size_t body_len,
                          Reply* out) noexcept;

// A stream of reply frames. Not thread-safe.
class LK_EXPORT ReplyReader {
 public:
  explicit ReplyReader(size_t max_size = kMaxReplyBytes);
  ~ReplyReader();
  ReplyReader(const ReplyReader&) = delete;
  ReplyReader& operator=(const ReplyReader&) = delete;

  bool ok() const { return reader_ != nullptr; }
  void feed(const void* bytes, size_t n);
  // K_STX_COMPLETE with the next reply in *out; K_STX_INCOMPLETE when more bytes are needed;
  // K_STX_MALFORMED when bytes that make no frame were dropped (*reason says why); the reader
  // goes on with the bytes after them.
  int next(Reply* out, const char** reason);

 private:
  K_stx_reader_t* reader_;
};

}  // namespace lk
