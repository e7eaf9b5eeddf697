// The TLS protocol sets of the protocols settings.
#include "core/config/tls_protocols.h"

#include <string>
#include <string_view>

#include "kbase/status.h"
#include "kbase/tls.h"

namespace {

// The bit of one protocol word, or 0 when the TLS layer does not know it.
int protocol_bit(std::string_view word) {
  std::string w(word);
  int set = 0;
  if (K_tls_protocols_parse(w.c_str(), &set, nullptr, 0) != 0) return 0;
  return set;
}

// The set of a protocols text; -1 at an unknown word.
int parse_protocols(std::string_view text) {
  int set = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of(" \t,", pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view word = text.substr(pos, end - pos);
    pos = end + 1;
    if (word.empty()) continue;
    bool and_later = word.back() == '+';
    if (and_later) word.remove_suffix(1);
    int bit = protocol_bit(word);
    if (bit == 0) return -1;
    // Later versions have the higher bits.
    set |= and_later ? (K_TLS_PROTOCOLS_ALL & ~(bit - 1)) : bit;
  }
  return set;
}

}  // namespace

int h_get_ssl_protocols(h_settings_key_t setting_id, char* errbuf, size_t errlen) {
  const char* value = h_settings_get_value(setting_id);
  std::string_view text = value ? value : "";
  if (text.empty())
    text = setting_id == H_SETTINGS_HALVANI_SSL_PROTOCOLS ? "tlsv1.2 tlsv1.3" : "tlsv1.2+";
  int set = parse_protocols(text);
  if (set <= 0) {
    k::copy_text("Unknown TLS protocols configured: '" + std::string(value ? value : "") + "'",
                 errbuf, errlen);
    return -1;
  }
  return set;
}
