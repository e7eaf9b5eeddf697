#pragma once
// The listener's TLS server context, from the settings: configured certificate pairs, the pair
// beside the configuration file, or a self-signed pair generated there on first start.

#include <string>

#include "kbase/tls.h"

namespace h::listen {

// The context (the caller's reference), or NULL with the reason in `error`. Logs which
// certificate is found, generated and loaded.
K_tls_ctx_t* make_server_ctx(const std::string& ini_directory, std::string* error);

// The machine's fully qualified host name (the host name when it does not resolve).
std::string fqdn();

}  // namespace h::listen
