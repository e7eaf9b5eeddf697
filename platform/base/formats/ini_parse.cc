/*
 * Turns INI text into sections of lines, keeping the raw text of comments, blank lines and entries
 * next to the parsed keys and values. Doc::parse walks the text by byte offset and sends headings
 * through parse_heading and entries through add_parsed, which applies the duplicate policy. Lines
 * go to the current section, which starts as an unnamed one for keys above the first heading. The
 * first error ends the parse with its line number, and the sections read so far stay in the Doc.
 */
#include <string>

#include "formats/ini_doc.h"
#include "formats/text_util.h"

namespace k::ini {
namespace {

using formats::trim_blanks;

std::string at_line(size_t n, std::string_view what) {
  return "line " + std::to_string(n) + ": " + std::string(what);
}

// Expects trimmed text, since just the first character is tested; an empty line is not a comment.
bool is_comment(std::string_view trimmed) {
  return !trimmed.empty() && (trimmed.front() == ';' || trimmed.front() == '#');
}

std::string_view without_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::string section_label(const Section& s) {
  return s.heading ? "section [" + s.name + "]" : "the keys above the first section";
}

}  // namespace

Status Doc::parse_heading(std::string_view line, size_t line_no, std::string* name) const {
  std::string_view t = trim_blanks(line);
  size_t close = t.find(']');
  if (close == t.npos) return Status::Error(at_line(line_no, "section heading without ']'"));
  // The first ']' ends the name: in "[ab] ; x" it is at 3, so two characters from 1 give "ab".
  std::string_view n = trim_blanks(t.substr(1, close - 1));
  if (n.empty()) return Status::Error(at_line(line_no, "empty section name"));
  if (n.find('/') != n.npos) return Status::Error(at_line(line_no, "'/' in a section name"));
  std::string_view rest = trim_blanks(t.substr(close + 1));
  if (!rest.empty() && !is_comment(rest))
    return Status::Error(at_line(line_no, "text after the section heading"));
  *name = n;
  return Status::OK();
}

Status Doc::add_parsed(Section* s, std::unique_ptr<Line> line, size_t line_no) {
  // Comments and blank lines skip the lookup, so they can repeat freely.
  Line* old = line->entry ? s->find(line->key) : nullptr;
  if (!old) {
    s->lines.push_back(std::move(line));
    return Status::OK();
  }
  switch (opt_.duplicates) {
    case K_INI_DUP_REFUSE:
      return Status::Error(
          at_line(line_no, "key '" + line->key + "' given twice in " + section_label(*s)));
    case K_INI_DUP_FIRST:
      return Status::OK();
    default:
      // The last value wins but stays at the first one's place. The entry's raw text still shows
      // the old value, hence the dirty mark.
      old->value = std::move(line->value);
      old->quoted = line->quoted;
      old->dirty = true;
      return Status::OK();
  }
}

Status Doc::parse(std::string_view text) {
  sections_.clear();
  sections_.push_back(std::make_unique<Section>());
  bom_ = false;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    bom_ = true;
    text.remove_prefix(3);
  }
  if (size_t nul = text.find('\0'); nul != text.npos) {
    size_t line_no = 1;
    // The comparison adds 1 for each newline before the NUL, giving its 1-based line.
    for (size_t n = 0; n < nul; ++n) line_no += text[n] == '\n';
    return Status::Error(at_line(line_no, "NUL byte"));
  }

  Section* cur = sections_.front().get();
  size_t pos = 0, line_no = 0;
  while (pos < text.size()) {
    ++line_no;
    size_t end = text.find('\n', pos);
    if (end == text.npos) end = text.size();
    std::string_view line = without_cr(text.substr(pos, end - pos));
    // For a last line without a newline this lands one past the end of the text, which ends the
    // loop.
    size_t next = end + 1;
    std::string_view t = trim_blanks(line);

    if (t.empty() || is_comment(t)) {
      auto l = std::make_unique<Line>();
      l->raw = line;
      cur->lines.push_back(std::move(l));
      pos = next;
      continue;
    }

    if (t.front() == '[') {
      std::string name;
      if (Status s = parse_heading(line, line_no, &name); !s.ok()) return s;
      // The comment lines right above a heading describe its section.
      size_t first = cur->lines.size();
      // The scan stops at a blank line or an entry, so a comment set apart by a blank line stays
      // with the section before.
      while (first > 0 && !cur->lines[first - 1]->entry &&
             is_comment(trim_blanks(cur->lines[first - 1]->raw)))
        --first;
      std::vector<std::unique_ptr<Line>> comments;
      for (size_t n = first; n < cur->lines.size(); ++n)
        comments.push_back(std::move(cur->lines[n]));
      // The tail holds moved-out null pointers by now; left in place, later scans over the lines
      // would dereference them.
      cur->lines.resize(first);

      if (Section* again = find_section(name)) {
        if (opt_.duplicates == K_INI_DUP_REFUSE)
          return Status::Error(at_line(line_no, "section [" + name + "] given twice"));
        // A repeated heading continues the first section of that name.
        for (auto& c : comments) again->lines.push_back(std::move(c));
        // Entries that follow go to the earlier section, where add_parsed can see keys that repeat
        // across both parts.
        cur = again;
      } else {
        auto s = std::make_unique<Section>();
        s->name = name;
        s->heading = true;
        s->heading_raw = line;
        s->leading = std::move(comments);
        sections_.push_back(std::move(s));
        cur = sections_.back().get();
      }
      pos = next;
      continue;
    }

    // The first '=' splits the line, so "a=b=c" has key "a" and value "b=c".
    size_t eq = line.find('=');
    if (eq == line.npos)
      return Status::Error(
          at_line(line_no, "expected key=value, a [section] heading or a comment"));
    auto l = std::make_unique<Line>();
    l->entry = true;
    l->key = trim_blanks(line.substr(0, eq));
    if (l->key.empty()) return Status::Error(at_line(line_no, "key missing before '='"));
    size_t vstart = eq + 1;
    while (vstart < line.size() && formats::is_blank(line[vstart])) ++vstart;
    // The text up to the value is kept as written: for "key =  v" the '=' is at 4, the value at 7,
    // and lead is "key =  ".
    l->lead = line.substr(0, vstart);

    if (opt_.quote && vstart < line.size() && line[vstart] == opt_.quote) {
      // A quoted value may run over several lines; the key line is where it started.
      size_t start_line = line_no;
      // From here the scan indexes the whole text instead of the line, because the value may pass
      // the line end.
      size_t i = pos + vstart + 1;
      bool closed = false;
      while (i < text.size()) {
        char c = text[i];
        // The escape character counts only before a quote or another escape; before anything else
        // it stays in the value. Testing this ahead of the closing quote also lets a doubled quote
        // work when both options are the same character.
        if (opt_.escape && c == opt_.escape && i + 1 < text.size() &&
            (text[i + 1] == opt_.quote || text[i + 1] == opt_.escape)) {
          l->value += text[i + 1];
          i += 2;
          continue;
        }
        if (c == opt_.quote) {
          closed = true;
          ++i;
          break;
        }
        // Keeps line numbers right for errors after a value that spans lines.
        if (c == '\n') ++line_no;
        l->value += c;
        ++i;
      }
      if (!closed) return Status::Error(at_line(start_line, "quoted value not closed"));
      size_t rest_end = text.find('\n', i);
      if (rest_end == text.npos) rest_end = text.size();
      std::string_view rest = trim_blanks(without_cr(text.substr(i, rest_end - i)));
      if (!rest.empty() && !is_comment(rest))
        return Status::Error(at_line(line_no, "text after the closing quote"));
      l->raw = without_cr(text.substr(pos, rest_end - pos));
      l->quoted = true;
      next = rest_end + 1;
    } else {
      // A CR before the line end (from "\r\r\n") is no part of the value: written back with
      // the other line end it would be taken as one.
      std::string_view v = line.substr(vstart);
      while (!v.empty() && (formats::is_blank(v.back()) || v.back() == '\r')) v.remove_suffix(1);
      l->value = v;
      l->raw = line;
    }
    if (Status s = add_parsed(cur, std::move(l), line_no); !s.ok()) return s;
    pos = next;
  }
  return Status::OK();
}

}  // namespace k::ini
