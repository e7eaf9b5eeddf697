/*
 * Parses a command line against registered options and reports what it finds through callbacks,
 * behind a C interface. Options are added first; parsing then walks the arguments from left to
 * right, sends each to the long, short or non-option branch, and stops at the first error.
 * Callbacks run as soon as their argument is read, so those made before an error have already
 * taken effect. The option branches share the index into argv, which moves on when an option takes
 * the following argument as its value.
 */
#include "kbase/getopt.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "kbase/status.h"

namespace k {
namespace {

// Just the callback that matches takes_value is used; short_name 0 means there is no short form.
struct Option {
  std::string name;
  char short_name = 0;
  std::string help;
  bool takes_value = false;
  K_getopt_string_cb string_cb = nullptr;
  K_getopt_boolean_cb boolean_cb = nullptr;
  void* arg = nullptr;
};

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string quoted(std::string_view typed) {
  std::string s = "'";
  s += typed;
  s += '\'';
  return s;
}

}  // namespace

class OptionParser {
 public:
  OptionParser(K_getopt_nonopt_cb nonopt, void* arg) : nonopt_(nonopt), nonopt_arg_(arg) {}

  // A name holding '=' could not be found, since long_option cuts there, and a duplicate would be
  // hidden by the first match. False means nothing was added.
  bool add(Option opt) {
    if (opt.name.empty() || opt.name[0] == '-' || opt.name.find('=') != std::string::npos)
      return false;
    if (opt.short_name != 0 && !is_alnum(opt.short_name)) return false;
    if (find_long(opt.name) || (opt.short_name && find_short(opt.short_name))) return false;
    options_.push_back(std::move(opt));
    return true;
  }

  // argv[0] is by convention the program name and is skipped. A lone "-" counts as a plain
  // argument, and after "--" everything does, even "-x".
  Status parse(int argc, char** argv) const {
    if (argc > 0 && !argv) return Status::Error("no argument vector");
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
      if (!argv[i]) return Status::Error("missing argument");
      std::string_view a = argv[i];
      Status s;
      if (options_done || a.size() < 2 || a[0] != '-') {
        s = non_option(argv[i]);
      } else if (a == "--") {
        options_done = true;
      } else if (a[1] == '-') {
        s = long_option(argc, argv, &i);
      } else {
        s = short_options(argc, argv, &i);
      }
      if (!s.ok()) return s;
    }
    return Status::OK();
  }

  // The first pass builds the left column and finds its width; the second pads to that width plus
  // 2 before the help text. The prefixes with and without a short name are both 8 characters long,
  // so the long names line up. The last line gets no newline.
  std::string help() const {
    std::vector<std::string> left;
    size_t width = 0;
    for (const Option& o : options_) {
      std::string l = o.short_name ? std::string("  -") + o.short_name + ", --" : "      --";
      l += o.name;
      if (o.takes_value) l += "=VALUE";
      width = std::max(width, l.size());
      left.push_back(std::move(l));
    }
    std::string out;
    for (size_t i = 0; i < options_.size(); ++i) {
      if (i) out += '\n';
      out += left[i];
      if (!options_[i].help.empty()) {
        out.append(width - left[i].size() + 2, ' ');
        out += options_[i].help;
      }
    }
    return out;
  }

 private:
  // The pointer leads into options_ and holds until the next add, which may move the elements.
  const Option* find_long(std::string_view name) const {
    for (const Option& o : options_)
      if (o.name == name) return &o;
    return nullptr;
  }
  const Option* find_short(char c) const {
    for (const Option& o : options_)
      if (o.short_name == c) return &o;
    return nullptr;
  }

  // Without a callback a plain argument is an error, as it is when the callback returns false.
  Status non_option(const char* a) const {
    if (!nonopt_ || !nonopt_(a, nonopt_arg_))
      return Status::Error("unexpected argument " + quoted(a));
    return Status::OK();
  }

  // `typed` is the option as the user wrote it, for messages; `value` is null for none.
  static Status call(const Option& o, std::string_view typed, const char* value) {
    bool ok = o.takes_value ? o.string_cb(o.name.c_str(), value, o.arg)
                            : o.boolean_cb(o.name.c_str(), o.arg);
    if (!ok) return Status::Error("invalid argument for option " + quoted(typed));
    return Status::OK();
  }

  // Moves *i onto the value so that parse does not read it again as an argument. The value is
  // taken even if it starts with '-'.
  static Status take_next(int argc, char** argv, int* i, std::string_view typed,
                          const char** value) {
    if (*i + 1 >= argc || !argv[*i + 1])
      return Status::Error("option " + quoted(typed) + " requires a value");
    *value = argv[++*i];
    return Status::OK();
  }

  // "--out=a=b" gives the value "a=b", and "--out=" gives an empty value instead of taking the
  // next argument.
  Status long_option(int argc, char** argv, int* i) const {
    const char* a = argv[*i];
    const char* eq = std::strchr(a, '=');
    // Only the name goes into messages: the value may be a password.
    std::string_view typed(a, eq ? size_t(eq - a) : std::strlen(a));
    const Option* o = find_long(typed.substr(2));
    if (!o) return Status::Error("unknown option " + quoted(typed));
    if (!o->takes_value) {
      if (eq) return Status::Error("option " + quoted(typed) + " takes no value");
      return call(*o, typed, nullptr);
    }
    const char* value = eq ? eq + 1 : nullptr;
    if (!value) {
      if (Status s = take_next(argc, argv, i, typed, &value); !s.ok()) return s;
    }
    return call(*o, typed, value);
  }

  // Reads a cluster: if v is boolean and o takes a value, "-vofile" calls v and then o with
  // "file", while "-vo" makes o take the next argument. An option with a value ends the cluster,
  // and options before an unknown letter have already been called.
  Status short_options(int argc, char** argv, int* i) const {
    const char* a = argv[*i];
    for (size_t j = 1; a[j] != '\0'; ++j) {
      char typed_buf[3] = {'-', a[j], '\0'};
      std::string_view typed(typed_buf, 2);
      const Option* o = find_short(a[j]);
      if (!o) return Status::Error("unknown option " + quoted(typed));
      if (!o->takes_value) {
        if (Status s = call(*o, typed, nullptr); !s.ok()) return s;
        continue;
      }
      const char* value = a[j + 1] != '\0' ? a + j + 1 : nullptr;
      if (!value) {
        if (Status s = take_next(argc, argv, i, typed, &value); !s.ok()) return s;
      }
      return call(*o, typed, value);
    }
    return Status::OK();
  }

  std::vector<Option> options_;
  K_getopt_nonopt_cb nonopt_;
  void* nonopt_arg_;
};

}  // namespace k

struct K_getopt_s {
  k::OptionParser rep;
};

namespace {

bool add_option(K_getopt_t* g, const char* name, char short_name, const char* help, bool value,
                K_getopt_string_cb scb, K_getopt_boolean_cb bcb, void* arg) noexcept {
  // The callback for the chosen kind must be there, because OptionParser::call uses it without a
  // check.
  if (!g || !name || (value ? !scb : !bcb)) return false;
  try {
    k::Option o;
    o.name = name;
    o.short_name = short_name;
    o.help = help ? help : "";
    o.takes_value = value;
    o.string_cb = scb;
    o.boolean_cb = bcb;
    o.arg = arg;
    return g->rep.add(std::move(o));
  } catch (...) {
    return false;
  }
}

}  // namespace

K_getopt_t* K_getopt_create(K_getopt_nonopt_cb nonopt, void* arg) noexcept {
  return new (std::nothrow) K_getopt_s{k::OptionParser(nonopt, arg)};
}

void K_getopt_destroy(K_getopt_t* g) noexcept { delete g; }

bool K_getopt_addstring(K_getopt_t* g, const char* name, char short_name, const char* help,
                        K_getopt_string_cb cb, void* arg) noexcept {
  return add_option(g, name, short_name, help, true, cb, nullptr, arg);
}

bool K_getopt_addboolean(K_getopt_t* g, const char* name, char short_name, const char* help,
                         K_getopt_boolean_cb cb, void* arg) noexcept {
  return add_option(g, name, short_name, help, false, nullptr, cb, arg);
}

bool K_getopt_parse(K_getopt_t* g, int argc, char** argv, char* errbuf, size_t errlen) noexcept {
  k::copy_text("", errbuf, errlen);
  if (!g) {
    k::copy_text("no option parser", errbuf, errlen);
    return false;
  }
  try {
    k::Status s = g->rep.parse(argc, argv);
    k::report(s, errbuf, errlen);
    return s.ok();
  } catch (...) {
    k::copy_text("out of memory", errbuf, errlen);
    return false;
  }
}

// The text is allocated by malloc for the caller to free; null means no parser or no memory.
char* K_getopt_help(const K_getopt_t* g) noexcept {
  if (!g) return nullptr;
  try {
    std::string h = g->rep.help();
    char* out = static_cast<char*>(std::malloc(h.size() + 1));
    if (out) std::memcpy(out, h.c_str(), h.size() + 1);
    return out;
  } catch (...) {
    return nullptr;
  }
}
