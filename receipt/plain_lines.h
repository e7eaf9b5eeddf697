#pragma once
// The plain line primitives on a block under construction (behind krcpt/plain.h).

#include <string>
#include <string_view>
#include <vector>

#include "krcpt/rcpt.h"

namespace rcpt {

using Lines = std::vector<std::string>;

// The widest line the plain forms lay out. The width can come from a client's receipt options;
// padding to an absurd width would allocate without bound.
constexpr size_t kMaxLineLen = 4096;

// Texts may be NULL; every text is trimmed first.
class PlainBlock {
 public:
  explicit PlainBlock(const K_rcpt_gen_t& ctx) : ctx_(ctx) {}

  void left(const char* text);
  void center(const char* text);
  void right(const char* text);
  void left(const std::string& text) { left(text.c_str()); }
  void center(const std::string& text) { center(text.c_str()); }
  void left_right(const char* left_label, const char* left_value, const char* right_label,
                  const char* right_value);
  // Label and value on one line, the label as left part and the value as right part; nothing
  // without a value.
  void pair(const char* label, const char* value);
  void pair(const std::string& label, const char* value) { pair(label.c_str(), value); }
  void pair(const std::string& label, const std::string& value) {
    pair(label.c_str(), value.c_str());
  }
  void left_prefix(const char* prefix, const char* text);
  void money(const char* label, const char* amount, bool negate);
  void money(const std::string& label, const char* amount, bool negate) {
    money(label.c_str(), amount, negate);
  }
  void blank() { lines_.emplace_back(); }
  // A line as it is: neither trimmed, aligned nor broken.
  void raw(std::string line) { lines_.push_back(std::move(line)); }

  Lines& lines() { return lines_; }
  size_t width() const;

 private:
  void pieces(std::string_view text, int align);

  const K_rcpt_gen_t& ctx_;
  Lines lines_;
};

// Joins, upper-cases and stores the block under `key`; nothing for no lines or blank text.
void store_plain_block(K_rcpt_gen_t* ctx, const char* key, const Lines& lines);

}  // namespace rcpt
