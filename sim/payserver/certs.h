#pragma once
// Certificates of the simulator: a CA of its own, a server certificate for localhost and
// 127.0.0.1 signed by it (so that clients can check it at every verification level), and a
// client certificate of the same CA for servers that ask for one.

#include <string>

namespace paysim {

struct CertFiles {
  std::string ca_cert;
  std::string server_cert, server_key;
  std::string client_cert, client_key;
};

// Generates the files in `dir`: caroots/ca.pem (alone in its directory), server.pem,
// server.key, client.pem, client.key (keys mode 0600). False with the reason in *err.
bool generate_cert_files(const std::string& dir, CertFiles* out, std::string* err);

}  // namespace paysim
