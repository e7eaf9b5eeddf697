// Reading halvani.ini at start-up: where it is, whether it loads, the listener ports and the
// payment server that configuration-error mode depends on.

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "core/settings.h"
#include "core/startup/startup.h"
#include "kbase/fs.h"
#include "kbase/handles.hpp"
#include "kbase/status.h"

namespace {

using Text = k::TextPtr;

// Strips line breaks and other white space as well as blanks. The cast to unsigned char is needed
// because isspace is undefined for negative char values, which bytes above 127 can be.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A decimal integer with an optional sign, nothing else; saturates far outside any port.
bool read_int(std::string_view s, int64_t* out) {
  bool neg = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  // Catches both an empty text and a lone sign; `*out` is left as it was on every false return.
  if (s.empty()) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    // Once v reaches 10^12 further digits no longer change it, so it stays below 10^13 and cannot
    // overflow. The loop still checks those digits, so a long number ending in a letter is
    // refused.
    if (v < 1000000000000LL) v = v * 10 + (c - '0');
  }
  *out = neg ? -v : v;
  return true;
}

// Keeps a message that is already there, so the first cause reported wins; set_error replaces it
// instead.
void set_error_once(const std::string& text) {
  if (!ini_error[0]) k::copy_text(text, ini_error, sizeof ini_error);
}

void set_error(const std::string& text) { k::copy_text(text, ini_error, sizeof ini_error); }

// Text longer than ini_error is cut off. A format with a single %s may leave out `b`, since
// snprintf ignores surplus arguments.
std::string fmt(const char* format, const char* a, const char* b = "") {
  char buf[sizeof ini_error];
  std::snprintf(buf, sizeof buf, format, a, b);
  return buf;
}

// The settings are not used in configuration-error mode: every reader takes its default.
bool invalid(const std::string& text) {
  set_error(text);
  h_settings_destroy();
  ini_status = H_INI_INVALID;
  return true;
}

}  // namespace

// Reads a comma-separated list, skipping blank items: "8080, ,9090," gives 8080 and 9090. One bad
// item, as in "8080,70000", empties the whole list, so callers never see part of it. Null counts
// as blank text.
bool h_parse_ports(const char* text, std::vector<uint64_t>* ports) {
  ports->clear();
  std::string_view rest = text ? text : "";
  bool ok = !trim(rest).empty();
  while (ok && !rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view item = trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (item.empty()) continue;
    int64_t v = 0;
    if (!read_int(item, &v) || v < 1 || v > 65535) {
      ok = false;
      break;
    }
    ports->push_back(static_cast<uint64_t>(v));
  }
  // A text of commas alone gets through the loop without an error but yields no port, hence the
  // second test.
  if (!ok || ports->empty()) {
    ports->clear();
    return false;
  }
  return true;
}

// `absolute_path` is filled as soon as the file is known to exist, even if it can't be read, and
// stays empty for H_INI_NOT_FOUND.
int h_check_conf_location(const char* path, std::string* absolute_path) {
  absolute_path->clear();
  if (!path || !*path) {
    set_error_once("Couldn't load INI file: no file specified.");
    return H_INI_NOT_FOUND;
  }
  Text abs(K_fs_path_norm(path));
  if (!abs) {
    set_error_once(
        fmt("Couldn't load INI file from '%s': conversion to absolute path failed. "
            "Please correct and restart %s.",
            path, H_PRODUCT));
    return H_INI_NOT_FOUND;
  }
  if (!K_fs_exists(abs.get())) {
    set_error_once(
        fmt("Couldn't load INI file from '%s': does not exist. Please copy halvani.ini "
            "to this path and restart %s.",
            abs.get(), H_PRODUCT));
    return H_INI_NOT_FOUND;
  }
  *absolute_path = abs.get();
  if (access(abs.get(), R_OK) != 0) {
    set_error(
        fmt("Couldn't load INI file from '%s': not allowed to read. Please enable file's "
            "READ permissions and restart %s.",
            abs.get(), H_PRODUCT));
    return H_INI_NOT_READABLE;
  }
  return H_INI_LOADED;
}

// False stops start-up: no file found, or bad listener ports. An unreadable or unparseable file
// and a bad payment server return true, with the problem left in ini_status and ini_error for
// h_main to act on.
bool h_read_conf(const char* config_path, const char* port_override) {
  ini_error[0] = '\0';
  ini_status = H_INI_LOADED;
  ini_path.clear();
  const bool given = config_path && *config_path;
  std::string path;
  if (given) {
    path = config_path;
  } else if (Text dir{K_fs_path_user_confdir("Halvani")}) {
    Text joined(K_fs_path_join(dir.get(), "halvani.ini"));
    if (joined) path = joined.get();
  }

  std::string abs;
  ini_status = h_check_conf_location(path.c_str(), &abs);
  if (ini_status == H_INI_NOT_FOUND) {
    // Without a given path, this replaces whatever message the location check left.
    if (!given) set_error("Internal error: ini missing");
    return false;
  }
  ini_path = abs;
  Text dir(K_fs_path_dirname(abs.c_str()));
  ini_directory = dir ? dir.get() : "";
  if (ini_status == H_INI_NOT_READABLE) return true;

  if (!h_settings_init(abs.c_str())) {
    set_error(fmt("Could not parse halvani config file at '%s'", abs.c_str()));
    ini_status = H_INI_NOT_PARSEABLE;
    return true;
  }

  // A non-empty override from the command line wins over the file's port entry.
  const char* ports = port_override && *port_override
                          ? port_override
                          : h_settings_get_value(H_SETTINGS_HALVANI_PORT);
  if (!h_parse_ports(ports, &hlv_ports)) {
    set_error(fmt("%s port (%s) is invalid", H_PRODUCT, ports ? ports : ""));
    h_settings_destroy();
    ini_status = H_INI_INVALID;
    return false;
  }

  // hlv_ports is filled by now and invalid() leaves it alone, so the listener ports stay known in
  // configuration-error mode.
  if (!h_settings_has_value(H_SETTINGS_PAYMENT_SERVER_HOST))
    return invalid(fmt("%s missing from '%s'", "payment_server/host", abs.c_str()));
  if (!h_settings_has_value(H_SETTINGS_PAYMENT_SERVER_PORT))
    return invalid(fmt("%s missing from '%s'", "payment_server/port", abs.c_str()));
  int64_t port = 0;
  const char* port_text = h_settings_get_value(H_SETTINGS_PAYMENT_SERVER_PORT);
  if (!read_int(trim(port_text ? port_text : ""), &port) || port < 1 || port > 65535) {
    char buf[96];
    // Text that is no number and values below 1 are shown as 0, while 70000 is shown as it is.
    std::snprintf(buf, sizeof buf, "Payment Server port (%llu) is invalid",
                  static_cast<unsigned long long>(port > 0 ? port : 0));
    return invalid(buf);
  }
  h_payment_server_port = static_cast<uint16_t>(port);
  return true;
}
