/*
 * Breaks text at spaces into lines of at most `width` bytes, putting as many words on each as fit.
 * When a word is too long or there are too many lines, `truncate` chooses between cutting and
 * returning nothing.
 */
#include "kbase/text.h"

std::vector<std::string> K_text_split_lines(std::string_view text, size_t width,
                                            size_t max_lines, bool truncate) {
  std::vector<std::string> lines;
  if (width == 0 || max_lines == 0) return lines;
  std::string line;
  size_t pos = 0;
  while (pos < text.size()) {
    if (text[pos] == ' ') {
      ++pos;
      continue;
    }
    size_t end = text.find(' ', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view word = text.substr(pos, end - pos);
    pos = end;
    if (word.size() > width) {
      if (!truncate) return {};
      word = word.substr(0, width);
    }
    // The 1 counts the joining space: "ab" and "cd" share a line from width 5.
    if (!line.empty() && line.size() + 1 + word.size() <= width) {
      line += ' ';
      line.append(word);
      continue;
    }
    if (!line.empty()) lines.push_back(std::move(line));
    line.assign(word);
  }
  if (!line.empty()) lines.push_back(std::move(line));
  if (lines.size() > max_lines) {
    if (!truncate) return {};
    lines.resize(max_lines);
  }
  return lines;
}
