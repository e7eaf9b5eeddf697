/*
 * Lays out texts as lines of a fixed character width for the plain receipt. Each PlainBlock
 * primitive trims its texts, breaks them to the width, pads with spaces and appends the result to
 * the block's lines. store_plain_block then joins the finished lines and puts them into the result
 * dictionary under one key. The C functions run a primitive on a scratch block and append to the
 * caller's list, which K_rcpt_plain_add_block can store later.
 */
#include "plain_lines.h"

#include "kbase/list.h"
#include "krcpt/plain.h"
#include "money.h"
#include "reader.h"
#include "text.h"

namespace rcpt {
namespace {

enum Align { kLeft, kCenter, kRight };

// Turns null into an empty view, so the primitives need to test only for empty().
std::string_view part(const char* s) { return s ? trim(s) : std::string_view(); }

}  // namespace

// Clamps line_len to 1 through kMaxLineLen. The C functions take a context filled in by the
// caller, so the clamping in K_rcpt_generate_plain does not cover them.
size_t PlainBlock::width() const {
  if (ctx_.line_len == 0) return 1;
  return ctx_.line_len < kMaxLineLen ? ctx_.line_len : kMaxLineLen;
}

// Breaks the text to the width and pads each piece on the left only. At width 40 a piece of 10
// characters gets 15 spaces when centered and 30 when aligned right.
void PlainBlock::pieces(std::string_view text, int align) {
  size_t w = width();
  for (std::string& p : break_text(text, w)) {
    size_t n = char_count(p);
    // The subtraction is unsigned, so it relies on break_text keeping pieces within w characters.
    // An odd remainder falls to the right: 7 characters in 40 get 16 spaces in front.
    size_t pad = align == kCenter ? (w - n) / 2 : align == kRight ? w - n : 0;
    if (pad == 0) {
      lines_.push_back(std::move(p));
    } else {
      std::string line(pad, ' ');
      line += p;
      lines_.push_back(std::move(line));
    }
  }
}

void PlainBlock::left(const char* text) { pieces(part(text), kLeft); }
void PlainBlock::center(const char* text) { pieces(part(text), kCenter); }
void PlainBlock::right(const char* text) { pieces(part(text), kRight); }

// Tries to put both parts on one line and falls back to several. A label without a value is
// dropped, and if only one side has a value, that side is printed alone with its own alignment.
void PlainBlock::left_right(const char* left_label, const char* left_value, const char* right_label,
                            const char* right_value) {
  std::string_view ll = part(left_label), lv = part(left_value);
  std::string_view rl = part(right_label), rv = part(right_value);
  size_t w = width();
  // The 3 stands for one space inside each part and at least one between them. At width 20, texts
  // of 5, 6, 6 and 3 characters need 23, so each label gets its own line with its value at the
  // right.
  if (!ll.empty() && !lv.empty() && !rl.empty() && !rv.empty() &&
      char_count(ll) + char_count(lv) + char_count(rl) + char_count(rv) + 3 > w) {
    // The views may end before the terminating NUL of their text, so they are copied to get C
    // strings. The nested calls pass no labels and therefore cannot enter this branch again.
    std::string a(ll), b(lv), c(rl), d(rv);
    left_right(nullptr, a.c_str(), nullptr, b.c_str());
    left_right(nullptr, c.c_str(), nullptr, d.c_str());
    return;
  }
  auto join = [](std::string_view label, std::string_view value) {
    if (value.empty()) return std::string();
    if (label.empty()) return std::string(value);
    std::string s(label);
    s += ' ';
    s += value;
    return s;
  };
  std::string lpart = join(ll, lv), rpart = join(rl, rv);
  if (lpart.empty() && rpart.empty()) return;
  if (lpart.empty()) return pieces(rpart, kRight);
  if (rpart.empty()) return pieces(lpart, kLeft);
  size_t ln = char_count(lpart), rn = char_count(rpart);
  // At width 40, parts of 6 and 5 characters get 29 spaces between them.
  if (ln + rn + 1 <= w) {
    std::string line = lpart;
    line.append(w - ln - rn, ' ');
    line += rpart;
    lines_.push_back(std::move(line));
    return;
  }
  std::string_view rest_of_left;
  lines_.emplace_back(first_piece(lpart, w, &rest_of_left));
  // What follows the first piece of the left part, then the right part, aligned right.
  std::string rest(rest_of_left);
  // When the first line took the whole left part, the right part stands alone on the next line,
  // without a leading space.
  if (!rest.empty()) rest += ' ';
  rest += rpart;
  pieces(rest, kRight);
}

// The label is passed as the left value, because left_right drops a label that has no value beside
// it.
void PlainBlock::pair(const char* label, const char* value) {
  if (part(value).empty()) return;
  left_right(nullptr, label, nullptr, value);
}

// Without a text the prefix is not printed either, so a missing value leaves no bare label.
void PlainBlock::left_prefix(const char* prefix, const char* text) {
  std::string_view p = part(prefix), t = part(text);
  if (t.empty()) return;
  std::string s(p);
  if (!s.empty()) s += ' ';
  s += t;
  pieces(s, kLeft);
}

void PlainBlock::money(const char* label, const char* amount, bool negate) {
  std::optional<std::string> m = show_money(amount, ctx_.copy);
  if (!m) return;
  // The sign goes in front of the finished text, before the symbol: "- $5.00".
  if (negate) m = "- " + *m;
  pair(label, m->c_str());
}

void store_plain_block(K_rcpt_gen_t* ctx, const char* key, const Lines& lines) {
  if (!ctx || !ctx->result || !key || lines.empty()) return;
  std::string sep = ctx->line_break ? ctx->line_break : "";
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    // The separator goes between lines only, so the block does not end with a line break.
    if (i) text += sep;
    text += lines[i];
  }
  // A block holding nothing but blank lines gets no key in the result.
  if (is_blank(text)) return;
  std::string up = upper(text);
  K_hash_dict_insert_len(ctx->result, key, std::char_traits<char>::length(key), up.data(),
                         up.size());
}

}  // namespace rcpt

namespace {

// Runs one primitive on a scratch block and appends its lines to the caller's list.
template <typename F>
void with_block(const K_rcpt_gen_t* ctx, K_str_list_t* lines, F&& f) noexcept {
  if (!ctx || !lines) return;
  rcpt::guarded_void([&] {
    rcpt::PlainBlock b(*ctx);
    f(b);
    // Lines are handed over only after the primitive has finished, so an exception inside it
    // leaves the caller's list as it was.
    for (const std::string& l : b.lines()) K_str_list_append(lines, l.c_str());
  });
}

}  // namespace

extern "C" {

// Like its siblings below, it appends to lines without clearing them, so successive calls build up
// one block.
K_RCPT_EXPORT void K_rcpt_plain_format_left(const K_rcpt_gen_t* ctx, const char* text,
                                            K_str_list_t* lines) noexcept {
  with_block(ctx, lines, [&](rcpt::PlainBlock& b) { b.left(text); });
}

K_RCPT_EXPORT void K_rcpt_plain_format_center(const K_rcpt_gen_t* ctx, const char* text,
                                              K_str_list_t* lines) noexcept {
  with_block(ctx, lines, [&](rcpt::PlainBlock& b) { b.center(text); });
}

K_RCPT_EXPORT void K_rcpt_plain_format_right(const K_rcpt_gen_t* ctx, const char* text,
                                             K_str_list_t* lines) noexcept {
  with_block(ctx, lines, [&](rcpt::PlainBlock& b) { b.right(text); });
}

K_RCPT_EXPORT void K_rcpt_plain_format_left_right(const K_rcpt_gen_t* ctx, const char* left_label,
                                                  const char* left_value, const char* right_label,
                                                  const char* right_value,
                                                  K_str_list_t* lines) noexcept {
  with_block(ctx, lines, [&](rcpt::PlainBlock& b) {
    b.left_right(left_label, left_value, right_label, right_value);
  });
}

K_RCPT_EXPORT void K_rcpt_plain_format_left_prefix(const K_rcpt_gen_t* ctx, const char* prefix,
                                                   const char* text, K_str_list_t* lines) noexcept {
  with_block(ctx, lines, [&](rcpt::PlainBlock& b) { b.left_prefix(prefix, text); });
}

K_RCPT_EXPORT void K_rcpt_plain_add_money(const K_rcpt_gen_t* ctx, const char* label,
                                          const char* amount, K_str_list_t* lines,
                                          bool negate) noexcept {
  with_block(ctx, lines, [&](rcpt::PlainBlock& b) { b.money(label, amount, negate); });
}

K_RCPT_EXPORT void K_rcpt_plain_add_block(K_rcpt_gen_t* ctx, const char* key,
                                          const K_str_list_t* lines) noexcept {
  if (!ctx || !lines) return;
  rcpt::guarded_void([&] {
    rcpt::Lines copy;
    for (size_t i = 0, n = K_str_list_count(lines); i < n; ++i) {
      const char* l = K_str_list_get_nth(lines, i);
      // A null entry becomes an empty line, which keeps the spacing of the list.
      copy.emplace_back(l ? l : "");
    }
    rcpt::store_plain_block(ctx, key, copy);
  });
}

}  // extern "C"
