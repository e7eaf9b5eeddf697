// kdevctl's command line and operation words.

#include <cstdlib>
#include <cstring>

#include "kbase/codec.hpp"
#include "kbase/getopt.h"
#include "tools/kdevctl/ops.h"

namespace kdevctl {
namespace {

// Turns kdevctl's arguments into Options and checks them before any device is touched.
// parse_command_line has make_getopt bind each option to a field; every other word goes through
// add_op to parse_op, which looks it up in the kOps table, splits and unescapes its arguments and
// checks their number and kind. Errors met inside the getopt callbacks are parked in Parse and
// reported after parsing. usage builds its text from the same make_getopt and kOps, so the help
// follows what the parser accepts.
bool all_digits(const std::string& s) {
  if (s.empty() || s.size() > 19) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// kOps ends with an entry whose name is null. The pointer returned points into that table, or is
// null for an unknown name.
const OpSpec* find_op(std::string_view name) {
  for (const OpSpec* s = kOps; s->name != nullptr; ++s) {
    if (name == s->name) return s;
  }
  return nullptr;
}

}  // namespace

// Replaces the contents of out. On an error, out holds what was decoded up to that point.
k::Status unescape(std::string_view text, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out->push_back(text[i]);
      continue;
    }
    if (++i == text.size()) return k::Status::Error("a '\\' ends the argument");
    switch (text[i]) {
      case 'n':
        out->push_back('\n');
        break;
      case 'r':
        out->push_back('\r');
        break;
      case 't':
        out->push_back('\t');
        break;
      case '\\':
        out->push_back('\\');
        break;
      case 'x': {
        std::vector<uint8_t> byte;
        // i stands on the x, so three characters must be left: the x and two digits. For "\x41"
        // the size is 4 and i is 1, which leaves exactly 3; "41" decodes to the byte of 'A'.
        if (text.size() - i < 3 || !k::hex_decode(text.substr(i + 1, 2), &byte).ok()) {
          return k::Status::Error("\\x needs two hex digits");
        }
        out->push_back(static_cast<char>(byte[0]));
        // Skips the two digits; the loop's own ++i then steps past the last one.
        i += 2;
        break;
      }
      default:
        return k::Status::Error(std::string("unknown escape \\") + text[i]);
    }
  }
  return k::Status::OK();
}

// On success out->args has exactly one entry per letter of spec->args, so it can be indexed by
// position even where optional arguments were left out.
k::Status parse_op(std::string_view word, Op* out) {
  *out = Op();
  const size_t colon = word.find(':');
  const std::string_view name = word.substr(0, colon);
  const OpSpec* spec = find_op(name);
  if (spec == nullptr) return k::Status::Error("unknown operation " + std::string(name));
  // Each letter of spec->args describes one argument: 'n' must be a number, and 'r' in last place
  // takes the rest of the word, commas included.
  const size_t want = std::strlen(spec->args);
  std::vector<std::string_view> raw;
  if (colon != std::string_view::npos) {
    std::string_view rest = word.substr(colon + 1);
    if (want == 0) return k::Status::Error(std::string(name) + " takes no argument");
    for (;;) {
      // With args "nr", the text "5,a,b" splits into "5" and "a,b", because the second piece is
      // the last and free. With two arguments and no 'r' at the end it would give three pieces and
      // be refused below.
      const bool last_is_free = raw.size() + 1 == want && spec->args[want - 1] == 'r';
      const size_t comma = last_is_free ? std::string_view::npos : rest.find(',');
      // Splitting comes before unescaping, so a comma inside an earlier argument can be written as
      // \x2c. A colon with nothing after it still counts as one, empty, argument.
      raw.push_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (raw.size() > want) {
    return k::Status::Error(std::string(name) + " takes " + std::to_string(want) +
                            " argument(s)");
  }
  if (raw.size() < spec->required) {
    return k::Status::Error(std::string(name) + " needs " + std::to_string(spec->required) +
                            " argument(s)");
  }
  // For an operation marked secret, word keeps just the name, so its arguments are not carried
  // along in it.
  out->word = spec->secret ? std::string(name) : std::string(word);
  out->spec = spec;
  for (size_t i = 0; i < want; ++i) {
    std::string arg;
    if (i < raw.size()) {
      if (k::Status s = unescape(raw[i], &arg); !s.ok()) {
        return k::Status::Error(std::string(name) + ": " + s.message());
      }
    }
    if (spec->args[i] == 'n') {
      if (i >= raw.size()) {
        // An omitted number becomes "0", whereas one given as empty text fails all_digits and is
        // refused.
        arg = "0";
      } else if (!all_digits(arg)) {
        return k::Status::Error(std::string(name) + ": '" + arg + "' is not a number");
      }
    }
    out->args.push_back(std::move(arg));
  }
  return k::Status::OK();
}

namespace {

// Lives for one parse. It is filled by position as {opt, timeout, error, ipserver}, so a change to
// the order of the fields must be matched in both places that build it.
struct Parse {
  Options* opt;
  std::string timeout;
  std::string error;
  std::string ipserver;
};

// arg has to be the std::string registered with the option, as the cast is unchecked. An option
// given twice keeps the last value.
bool set_string(const char*, const char* value, void* arg) {
  *static_cast<std::string*>(arg) = value;
  return true;
}

bool set_flag(const char*, void* arg) {
  *static_cast<bool*>(arg) = true;
  return true;
}

bool add_op(const char* value, void* arg) {
  auto* p = static_cast<Parse*>(arg);
  Op op;
  if (k::Status s = parse_op(value, &op); !s.ok()) {
    // Keeps the first bad operation. Returning true lets the parse go on, so an error in the
    // options themselves is reported ahead of this one.
    if (p->error.empty()) p->error = s.message();
    return true;
  }
  p->opt->ops.push_back(std::move(op));
  return true;
}

// The options keep pointers into *p and *p->opt, so both must stay in place until the getopt is
// destroyed. The caller destroys it.
K_getopt_t* make_getopt(Parse* p) {
  Options& o = *p->opt;
  K_getopt_t* g = K_getopt_create(add_op, p);
  K_getopt_addstring(g, "type", 't', "device type (ingenico_rba ... xpi)", set_string, &o.type);
  K_getopt_addstring(g, "conn", 'c', "connection type (HID, SERIAL, IP, TLS ...)", set_string,
                     &o.conn);
  K_getopt_addstring(g, "location", 'l', "where the device is (for IP: host:port)", set_string,
                     &o.location);
  K_getopt_addstring(g, "log", 0, "write the device's errors, warnings, info and parameters here",
                     set_string, &o.log_file);
  K_getopt_addstring(g, "log-all", 0, "write the device's log at every level here", set_string,
                     &o.log_all_file);
  K_getopt_addstring(g, "load", 0, "the device's EMV configuration, an INI file", set_string,
                     &o.load_file);
  K_getopt_addboolean(g, "tls-insecure", 0,
                      "test equipment: do not verify a TLS device's certificate", set_flag,
                      &o.tls_insecure);
  K_getopt_addstring(g, "timeout", 0, "milliseconds an operation may take (60000)", set_string,
                     &p->timeout);
  K_getopt_addstring(g, "ipserver", 0,
                     "run the IP device server of --type on PORT; the device of serial number "
                     "--location is opened once it connected in (within --timeout)",
                     set_string, &p->ipserver);
  return g;
}

}  // namespace

// Resets out first, so options that were not given keep their defaults. On an error, out may be
// partly filled.
k::Status parse_command_line(int argc, char** argv, Options* out) {
  *out = Options();
  Parse p{out, "", "", ""};
  K_getopt_t* g = make_getopt(&p);
  char err[256] = "";
  const bool ok = K_getopt_parse(g, argc, argv, err, sizeof err);
  K_getopt_destroy(g);
  if (!ok) return k::Status::Error(err);
  if (!p.error.empty()) return k::Status::Error(p.error);
  if (!p.timeout.empty()) {
    if (!all_digits(p.timeout)) return k::Status::Error("the timeout must be a positive number");
    out->timeout_ms = std::strtol(p.timeout.c_str(), nullptr, 10);
  }
  // Also catches "0", which passes all_digits.
  if (out->timeout_ms <= 0) return k::Status::Error("the timeout must be a positive number");
  if (!p.ipserver.empty()) {
    // At most five digits are converted and anything else becomes 0, so one range check refuses
    // all bad input: "70000" is over 65535, and "http" becomes 0.
    const long port = all_digits(p.ipserver) && p.ipserver.size() <= 5
                          ? std::strtol(p.ipserver.c_str(), nullptr, 10)
                          : 0;
    if (port < 1 || port > 65535) return k::Status::Error("the ipserver port must be 1-65535");
    out->ipserver_port = static_cast<int>(port);
  }
  // A device has one file output.
  if (!out->log_file.empty() && !out->log_all_file.empty()) {
    return k::Status::Error("--log and --log-all exclude each other");
  }
  if (KD_dev_type_from_string(out->type.c_str()) == 0) {
    return k::Status::Error("unknown device type");
  }
  if (KD_conn_from_string(out->conn.c_str()) == 0) {
    return k::Status::Error("unknown connection type");
  }
  return k::Status::OK();
}

// The Options and Parse here are throw-away targets that make_getopt needs for its pointers;
// nothing is parsed into them.
std::string usage() {
  Options o;
  Parse p{&o, "", "", ""};
  K_getopt_t* g = make_getopt(&p);
  char* help = K_getopt_help(g);
  std::string text =
      "usage: kdevctl --type TYPE --conn CONN --location LOCATION [OPERATION[:ARGS]...]\n";
  if (help != nullptr) text += help;
  std::free(help);
  K_getopt_destroy(g);
  text += "operations:";
  for (const OpSpec* s = kOps; s->name != nullptr; ++s) text += std::string(" ") + s->name;
  text += "\n";
  return text;
}

}  // namespace kdevctl
