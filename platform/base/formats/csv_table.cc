/*
 * Turns CSV text into a table of equally wide rows and back. Parsing drops a byte-order mark,
 * refuses NUL bytes and then hands the text to a one-pass Reader, whose cursor and line counter
 * are shared by its methods: fields are collected into a row, and the row is checked against the
 * width set by the first one. Writing mirrors those reading rules, quoting the fields that the
 * Reader would otherwise split, skip or alter. A change to what the Reader accepts therefore needs
 * a matching look at the quoting test.
 */
#include "formats/csv_table.h"

#include "formats/text_util.h"

namespace k::csv {
namespace {

std::string at_line(size_t n, std::string_view what) {
  return "line " + std::to_string(n) + ": " + std::string(what);
}

class Reader {
 public:
  Reader(std::string_view text, Table* t) : text_(text), t_(t) {}

  Status run(bool header) {
    std::vector<std::string> row;
    while (pos_ < text_.size()) {
      // Remembered before the fields are read, since quoted line breaks and the row end move line_
      // on; a width error then names the line where the row starts.
      size_t row_line = line_;
      bool only_field_quoted = false;
      row.clear();
      for (;;) {
        std::string field;
        bool quoted = false, row_end = false;
        // After a trailing delimiter the loop comes back here and reads one more, empty field, so
        // "a," is a row of two fields even at the end of the text.
        if (Status s = read_field(&field, &quoted, &row_end); !s.ok()) return s;
        if (row.empty()) only_field_quoted = quoted;
        row.push_back(std::move(field));
        if (row_end) break;
      }
      // An empty line holds no row; a line of one quoted empty field ("") does.
      if (row.size() == 1 && row[0].empty() && !only_field_quoted) continue;
      if (Status s = add_row(std::move(row), header, row_line); !s.ok()) return s;
      row = {};
    }
    return Status::OK();
  }

 private:
  // Reads one field and the delimiter or row end after it.
  Status read_field(std::string* out, bool* quoted, bool* row_end) {
    const char q = t_->quote, d = t_->delim;
    // A quote opens a quoted field only as its first character; later in an unquoted field it is
    // plain data. A zero quote turns quoting off.
    if (q && pos_ < text_.size() && text_[pos_] == q) {
      *quoted = true;
      size_t start_line = line_;
      ++pos_;
      for (;;) {
        if (pos_ >= text_.size())
          return Status::Error(at_line(start_line, "quoted field not closed"));
        char c = text_[pos_++];
        if (c == q) {
          // A doubled quote inside the field stands for one: "a""b" in quotes yields a"b. A single
          // one closes the field.
          if (pos_ < text_.size() && text_[pos_] == q) {
            out->push_back(q);
            ++pos_;
            continue;
          }
          break;
        }
        // Line breaks inside quotes are kept as data, but still counted so that later messages
        // give the right line.
        if (c == '\n') ++line_;
        out->push_back(c);
      }
      if (pos_ >= text_.size()) {
        *row_end = true;
        return Status::OK();
      }
      char c = text_[pos_];
      if (c == d) {
        ++pos_;
        return Status::OK();
      }
      if (at_row_end()) {
        *row_end = true;
        return Status::OK();
      }
      return Status::Error(at_line(line_, "text after the closing quote"));
    }
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == d) {
        ++pos_;
        return Status::OK();
      }
      if (at_row_end()) {
        *row_end = true;
        return Status::OK();
      }
      out->push_back(c);
      ++pos_;
    }
    *row_end = true;
    return Status::OK();
  }

  // Consumes LF or CR LF at the cursor.
  bool at_row_end() {
    if (text_[pos_] == '\n') {
      ++pos_;
      ++line_;
      return true;
    }
    if (text_[pos_] == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n') {
      pos_ += 2;
      ++line_;
      return true;
    }
    return false;
  }

  Status add_row(std::vector<std::string> row, bool header, size_t row_line) {
    if (first_) {
      first_ = false;
      // The first row that is not blank fixes the width, whether it is a header or data.
      t_->cols = row.size();
      if (header) {
        t_->has_header = true;
        t_->header = std::move(row);
        return Status::OK();
      }
    } else if (row.size() > t_->cols) {
      return Status::Error(at_line(row_line, "row has " + std::to_string(row.size()) +
                                                 " fields, the first row " +
                                                 std::to_string(t_->cols)));
    }
    // Short rows are filled up with empty cells: with 3 columns, "x,y" becomes x, y and an empty
    // cell. Longer rows were refused above, so this never cuts data.
    row.resize(t_->cols);
    t_->rows.push_back(std::move(row));
    return Status::OK();
  }

  std::string_view text_;
  Table* t_;
  size_t pos_ = 0;
  size_t line_ = 1;
  bool first_ = true;
};

}  // namespace

bool valid_dialect(char delim, char quote) {
  auto line_char = [](char c) { return c == '\r' || c == '\n'; };
  // The quote may be zero, meaning no quoting, but the delimiter may not. Line-break characters
  // are refused because they already end rows.
  if (!delim || line_char(delim) || line_char(quote)) return false;
  return delim != quote;
}

Status parse(std::string_view text, bool header, Table* t) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  // Cells are handed out as C strings, which a NUL byte would cut short.
  if (size_t nul = text.find('\0'); nul != text.npos) {
    size_t line = 1;
    for (size_t n = 0; n < nul; ++n) line += text[n] == '\n';
    return Status::Error(at_line(line, "NUL byte"));
  }
  return Reader(text, t).run(header);
}

long find_column(const Table& t, std::string_view name) {
  if (!t.has_header) return -1;
  // An exact match in any column goes before a looser one, so names that differ only in
  // surrounding blanks can still be told apart.
  for (size_t c = 0; c < t.cols; ++c)
    if (t.header[c] == name) return static_cast<long>(c);
  std::string_view want = formats::trim_blanks(name);
  for (size_t c = 0; c < t.cols; ++c)
    if (formats::iequals(formats::trim_blanks(t.header[c]), want)) return static_cast<long>(c);
  return -1;
}

bool needs_quotes(const Table& t, std::string_view field, bool only_field) {
  // An empty field alone on its line would read back as a blank line, which the reader skips.
  if (only_field && field.empty()) return true;
  for (char c : field)
    if (c == t.delim || (t.quote && c == t.quote) || c == '\r' || c == '\n') return true;
  return false;
}

std::string write(const Table& t, std::string_view eol) {
  std::string out;
  if (t.cols == 0) return out;
  auto put_row = [&](const std::vector<std::string>& row) {
    for (size_t c = 0; c < row.size(); ++c) {
      if (c) out += t.delim;
      const std::string& f = row[c];
      // A leading byte-order mark would be dropped by the reader unless quoted.
      bool bom = out.empty() && f.compare(0, 3, "\xEF\xBB\xBF") == 0;
      if (t.quote && (bom || needs_quotes(t, f, row.size() == 1))) {
        out += t.quote;
        for (char ch : f) {
          if (ch == t.quote) out += t.quote;
          out += ch;
        }
        out += t.quote;
      } else {
        out += f;
      }
    }
    out += eol;
  };
  if (t.has_header) put_row(t.header);
  for (const auto& r : t.rows) put_row(r);
  return out;
}

}  // namespace k::csv
