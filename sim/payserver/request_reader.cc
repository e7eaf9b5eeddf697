/*
 * Cuts frames out of a byte stream that arrives in pieces of any size. feed() appends to the
 * buffer and next() takes one result at a time off its front, so a caller repeats next() until
 * kNothing to drain what has arrived.
 */
#include "request_reader.h"

namespace paysim {
namespace {

constexpr char kStx = 0x02;
constexpr char kEtx = 0x03;
constexpr char kFs = 0x1c;

}  // namespace

void RequestReader::feed(const void* bytes, size_t n) {
  bytes_.erase(0, pos_);
  pos_ = 0;
  bytes_.append(static_cast<const char*>(bytes), n);
}

RequestReader::Got RequestReader::next(std::string* id, std::string* body, const char** reason) {
  const size_t n = bytes_.size();
  if (skipping_) {
    size_t i = pos_;
    while (i < n && bytes_[i] != kStx && bytes_[i] != kEtx) ++i;
    if (i == n) {
      pos_ = n;
      return Got::kNothing;
    }
    // An ETX belongs to the dropped frame, while an STX stays to open the next one.
    pos_ = bytes_[i] == kEtx ? i + 1 : i;
    skipping_ = false;
  }
  if (pos_ == n) return Got::kNothing;

  if (bytes_[pos_] != kStx) {
    while (pos_ < n && bytes_[pos_] != kStx) ++pos_;
    *reason = "Missing STX";
    return Got::kBad;
  }

  // The frame ends at its ETX; an STX before that starts the next frame.
  size_t end = pos_ + 1;
  while (end < n && bytes_[end] != kStx && bytes_[end] != kEtx) ++end;
  if (end == n) {
    // Exactly max_frame_ bytes still wait; one more without an ETX is given up, which bounds how
    // much an unfinished frame can pile up.
    if (n - pos_ <= max_frame_) return Got::kNothing;
    pos_ = n;
    skipping_ = true;
    *reason = "Message too large";
    return Got::kBad;
  }
  if (bytes_[end] == kStx) {
    pos_ = end;
    *reason = "Missing ETX";
    return Got::kBad;
  }

  const size_t start = pos_;
  pos_ = end + 1;
  if (end + 1 - start > max_frame_) {
    *reason = "Message too large";
    return Got::kBad;
  }
  size_t fs = start + 1;
  while (fs < end && bytes_[fs] != kFs) ++fs;
  if (fs == end) {
    *reason = "Missing FS";
    return Got::kBad;
  }
  id->assign(bytes_, start + 1, fs - start - 1);
  body->assign(bytes_, fs + 1, end - fs - 1);
  return Got::kFrame;
}

}  // namespace paysim
