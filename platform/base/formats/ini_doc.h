#pragma once
// The INI document behind K_ini_t: sections of lines in file order. Comment and blank lines keep
// their text; key lines keep the text they were read from until their value changes, so an
// untouched file is written back byte for byte (line ends aside).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kbase/ini.h"
#include "kbase/status.h"

namespace k::ini {

struct Line {
  bool entry = false;
  // Comment or blank line: its text. Key line: its text as read (several physical lines for a
  // quoted value with line breaks), empty for one that was added.
  std::string raw;
  std::string key;
  std::string value;
  std::string lead;     // a key line as read: its text before the value ("key = ")
  bool quoted = false;  // the value was quoted when read; it is written quoted again
  bool dirty = false;   // the value changed since it was read
};

struct Section {
  std::string name;
  bool heading = false;     // false only for the keys above the first heading
  std::string heading_raw;  // the heading line as read; empty for an added section
  // Comment lines right above the heading belong to it (they go when the section goes).
  std::vector<std::unique_ptr<Line>> leading;
  std::vector<std::unique_ptr<Line>> lines;

  Line* find(std::string_view key) const;
};

class Doc {
 public:
  // Validates the options; false for ones that cannot work.
  static bool valid_options(const K_ini_options_t& o);

  explicit Doc(const K_ini_options_t& o);
  Doc(const Doc& other);
  Doc& operator=(const Doc&) = delete;

  const K_ini_options_t& options() const { return opt_; }

  Status parse(std::string_view text);
  std::string write(std::string_view eol) const;

  Section* find_section(std::string_view name) const;
  const std::string* get(std::string_view section, std::string_view key) const;
  // False for names or values that cannot be written.
  bool set(std::string_view section, std::string_view key, std::string_view value);
  bool remove(std::string_view section, std::string_view key);
  bool remove_section(std::string_view name);
  Section* add_section(std::string_view name);

  const std::vector<std::unique_ptr<Section>>& sections() const { return sections_; }

 private:
  Status parse_heading(std::string_view line, size_t line_no, std::string* name) const;
  Status add_parsed(Section* s, std::unique_ptr<Line> line, size_t line_no);
  bool representable(std::string_view value) const;
  std::string encode(const Line& line) const;

  K_ini_options_t opt_;
  bool bom_ = false;
  std::vector<std::unique_ptr<Section>> sections_;  // [0]: the keys above the first heading
};

// Splits "section/key" at the first '/'; a path without one is a key of the headerless part.
void split_path(std::string_view path, std::string_view* section, std::string_view* key);

std::unique_ptr<Doc> merge(const Doc& base, const Doc& ours, const Doc& theirs);

}  // namespace k::ini
