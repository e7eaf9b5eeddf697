// The device server settings' lists: the first byte picks the list (a server setting, a key
// list, a certificate list), the rest is its text. A server entry that parses names a known
// device type and the port its digits say; a key or certificate list that parses gives every
// port in range a file of the text, and one that does not says why.

#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "core/devserver/devserver.h"
#include "kdevices/kd_enums.h"

namespace {

void check_servers(const std::string& text) {
  size_t pos = 0;
  while (true) {
    const size_t end = text.find(';', pos);
    const std::string entry = text.substr(pos, end == std::string::npos ? end : end - pos);
    KD_dev_type_t type = 1;
    uint64_t port = 1;
    if (h_deviceserver_parse_server_entry(entry.c_str(), &type, &port)) {
      const size_t colon = entry.find(':');
      const char* name = KD_dev_type_to_str(type);
      if (colon == std::string::npos || port == 0 || port > 65535 || !name ||
          strcasecmp(name, entry.substr(0, colon).c_str()) != 0 ||
          std::strtoull(entry.c_str() + colon + 1, nullptr, 10) != port)
        std::abort();
    } else if (type != 0 || port != 0) {
      std::abort();
    }
    if (end == std::string::npos) break;
    pos = end + 1;
  }
}

void check_files(const std::string& text, const char* word) {
  std::map<uint64_t, std::string> ports;
  std::string dflt;
  char err[256] = "";
  if (h_deviceserver_split_key_or_cert(text.c_str(), &ports, &dflt, word, err, sizeof err)) {
    for (const auto& [port, file] : ports)
      if (port == 0 || port > 65535 || file.empty() || text.find(file) == std::string::npos)
        std::abort();
    if (!dflt.empty() && text.find(dflt) == std::string::npos) std::abort();
  } else if (std::string(err).rfind("Failed to start TLS Device Server: ", 0) != 0) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  text = text.c_str();  // the settings are NUL-terminated texts
  switch (data[0] % 3) {
    case 0:
      check_servers(text);
      break;
    case 1:
      check_files(text, "key");
      break;
    default:
      check_files(text, "cert");
      break;
  }
  return 0;
}
