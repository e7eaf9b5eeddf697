// The listener's TLS server context.

#include "core/listener/listen_tls.h"

#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "core/config/settings.h"
#include "core/config/tls_protocols.h"
#include "core/log/logging.h"
#include "kbase/fs.h"
#include "kbase/handles.hpp"

namespace h::listen {
namespace {

// Builds the listener's TLS server context from the first source that yields certificates: the
// configured paths, then server.cert and server.key in the configuration directory, then a newly
// generated self-signed pair. A source with nothing to offer returns true and leaves the pairs
// empty, which sends make_server_ctx to the next one; false means an error that ends the attempt.
// The first pair creates the context and further pairs join it as alternatives, before the CA
// directory, protocols and ciphers are applied. A failure fills `error` and returns null, and on
// success the caller owns the context.
constexpr int64_t kSelfSignedValidSeconds = 315360000;  // ten 365-day years

using CtxPtr = k::TlsCtxPtr;

using CharPtr = k::TextPtr;

// Paths of the two files, not their contents.
struct Pair {
  std::string cert;
  std::string key;
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::vector<std::string> split_paths(const char* list) {
  std::vector<std::string> out;
  std::string_view rest = list ? list : "";
  while (true) {
    size_t semi = rest.find(';');
    std::string_view item = trim(rest.substr(0, semi));
    // Blank items are dropped: "a.pem; ;b.pem;" gives two paths. Order is kept, because
    // configured_pairs matches certificates to keys by position.
    if (!item.empty()) out.emplace_back(item);
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return out;
}

const char* value_or_null(h_settings_key_t id) {
  const char* v = h_settings_get_value(id);
  // An empty setting counts as not set, so callers test only for null.
  return v && *v ? v : nullptr;
}

// The absolute form of a configured path, which must exist and be readable.
bool check_file(const std::string& path, std::string* abs, std::string* error) {
  CharPtr norm(K_fs_path_norm(path.c_str()));
  if (!norm) {
    *error = "TLS FILE: Failed to get absolute path for '" + path + "'";
    return false;
  }
  *abs = norm.get();
  if (!K_fs_exists(abs->c_str())) {
    *error = "TLS FILE: '" + *abs + "' does not exist";
    return false;
  }
  // Tested ahead of loading so that the message can name the path; a failed load later gives only
  // a general text.
  if (access(abs->c_str(), R_OK) != 0) {
    *error = "TLS FILE: '" + *abs + "' cannot be read";
    return false;
  }
  return true;
}

bool configured_pairs(std::vector<Pair>* pairs, std::string* error) {
  const char* certs = value_or_null(H_SETTINGS_HALVANI_SSL_CERT);
  const char* keys = value_or_null(H_SETTINGS_HALVANI_SSL_KEY);
  // Neither being set is no error: the pairs stay empty and the next source is tried.
  if (!certs && !keys) return true;
  if (!certs || !keys) {
    *error = "Both ssl_cert and ssl_key must be specified in INI";
    return false;
  }
  std::vector<std::string> cert_list = split_paths(certs);
  std::vector<std::string> key_list = split_paths(keys);
  std::vector<std::string> cert_abs(cert_list.size()), key_abs(key_list.size());
  for (size_t i = 0; i < cert_list.size(); ++i) {
    if (!check_file(cert_list[i], &cert_abs[i], error)) return false;
  }
  for (size_t i = 0; i < key_list.size(); ++i) {
    if (!check_file(key_list[i], &key_abs[i], error)) return false;
  }
  // Compared after the file checks, so an unusable file is reported before a differing count.
  if (cert_abs.size() != key_abs.size()) {
    *error = "Number of cert and key mismatch";
    return false;
  }
  for (size_t i = 0; i < cert_abs.size(); ++i) pairs->push_back({cert_abs[i], key_abs[i]});
  return true;
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file counts, while a directory of that
  // name does not.
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string join(const std::string& dir, const char* name) {
  CharPtr p(K_fs_path_join(dir.c_str(), name));
  return p ? std::string(p.get()) : dir + "/" + name;
}

// "server.cert" and "server.key" of the configuration directory. False only for a
// certificate without its key.
bool pair_in_directory(const std::string& dir, std::vector<Pair>* pairs, std::string* error) {
  std::string cert = join(dir, "server.cert");
  std::string key = join(dir, "server.key");
  // A key without a certificate also ends here with no pair, and generate_pair then writes to both
  // names.
  if (!is_regular_file(cert)) return true;
  if (!is_regular_file(key)) {
    *error = "Both ssl cert and ssl key must exist in '" + dir + "'";
    return false;
  }
  h_logging_log(H_LOG_INFO, 0, H_LOGID_SYS, "Found TLS certificate: '%s'", cert.c_str());
  pairs->push_back({cert, key});
  return true;
}

// The key readable by its owner only; the certificate is public, readable by every user, so that
// a client running as another user can verify the listener with it.
bool generate_pair(const std::string& dir, std::vector<Pair>* pairs, std::string* error) {
  h_logging_log(H_LOG_INFO, 0, H_LOGID_SYS, "Generating self signed TLS certificate");
  // An empty directory name is not normalised but ends in the error below.
  CharPtr abs(dir.empty() ? nullptr : K_fs_path_norm(dir.c_str()));
  if (!abs) {
    *error =
        "TLS INIT: Failed to get absolute path for configuration directory: Found '" + dir + "'.";
    return false;
  }
  std::string adir = abs.get();
  if (K_fs_mkdirs(adir.c_str(), 0700) != K_FS_OK) {
    *error = "TLS INIT: Failed to create directory '" + adir + "'";
    return false;
  }
  std::string host = fqdn();
  // The certificate names the host as well as the loopback names and addresses, so a local client
  // can match whichever it connects to.
  const char* dns[] = {host.c_str(), "localhost", "localhost.localdomain"};
  const char* ips[] = {"127.0.0.1", "::1"};
  K_tls_selfsigned_t opts{};
  // opts holds bare pointers into host, dns and ips, so these must outlive the generating call,
  // and the counts below must match the arrays.
  opts.common_name = host.c_str();
  opts.organisation = "Halvani";
  opts.dns_names = dns;
  opts.dns_count = 3;
  opts.ip_addrs = ips;
  opts.ip_count = 2;
  opts.valid_seconds = kSelfSignedValidSeconds;
  char* cert_pem = nullptr;
  char* key_pem = nullptr;
  if (K_tls_selfsigned_pem(&opts, &cert_pem, &key_pem, nullptr, 0) != K_TLS_OK) {
    *error = "TLS INIT: Fail to generate cert and key";
    return false;
  }
  // Takes ownership before the writes, so the early returns free both texts; the raw pointers stay
  // usable until the function ends.
  CharPtr cert_text(cert_pem), key_text(key_pem);
  std::string cert = join(adir, "server.cert");
  std::string key = join(adir, "server.key");
  if (K_fs_file_write_atomic(cert.c_str(), cert_pem, std::strlen(cert_pem), 0644) != K_FS_OK) {
    *error = "TLS INIT: Failed to write server.cert at '" + adir + "'";
    return false;
  }
  if (K_fs_file_write_atomic(key.c_str(), key_pem, std::strlen(key_pem), 0600) != K_FS_OK) {
    // A certificate left without its key would make pair_in_directory fail at the next start
    // instead of generating a new pair.
    unlink(cert.c_str());
    *error = "TLS INIT: Failed to write server.key at '" + adir + "'";
    return false;
  }
  // Both files now lie in the directory, so the next start finds this pair there and does not
  // generate another.
  pairs->push_back({cert, key});
  return true;
}

}  // namespace

std::string fqdn() {
  char host[256] = "";
  // One byte is held back because gethostname may leave a truncated name unterminated; the zeroed
  // buffer then ends it.
  if (gethostname(host, sizeof host - 1) != 0 || !host[0]) return "localhost";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* res = nullptr;
  // The plain host name stands when the lookup fails or brings no canonical name.
  std::string name = host;
  if (getaddrinfo(host, nullptr, &hints, &res) == 0 && res) {
    if (res->ai_canonname && *res->ai_canonname) name = res->ai_canonname;
    freeaddrinfo(res);
  }
  return name;
}

K_tls_ctx_t* make_server_ctx(const std::string& ini_directory, std::string* error) {
  std::vector<Pair> pairs;
  if (!configured_pairs(&pairs, error)) return nullptr;
  if (pairs.empty() && !pair_in_directory(ini_directory, &pairs, error)) return nullptr;
  if (pairs.empty() && !generate_pair(ini_directory, &pairs, error)) return nullptr;

  // pairs[0] exists here, since generate_pair adds a pair whenever it returns true.
  h_logging_log(H_LOG_INFO, 0, H_LOGID_SYS, "Loading TLS certificate: '%s'", pairs[0].cert.c_str());
  CtxPtr ctx(K_tls_ctx_server_create(pairs[0].cert.c_str(), pairs[0].key.c_str(), nullptr, 0));
  if (!ctx) {
    *error = "Could not load cert and key files";
    return nullptr;
  }
  for (size_t i = 1; i < pairs.size(); ++i) {
    h_logging_log(H_LOG_INFO, 0, H_LOGID_SYS, "Loading TLS certificate: '%s'",
                  pairs[i].cert.c_str());
    CtxPtr alt(K_tls_ctx_server_create(pairs[i].cert.c_str(), pairs[i].key.c_str(), nullptr, 0));
    if (!alt || K_tls_ctx_add_alternative(ctx.get(), alt.get(), nullptr, 0) != K_TLS_OK) {
      *error = "Failed to add cert '" + pairs[i].cert + "' to TLS context";
      return nullptr;
    }
  }
  if (const char* cadir = value_or_null(H_SETTINGS_HALVANI_SSL_CADIR)) {
    if (K_tls_ctx_set_ca_dir(ctx.get(), cadir, nullptr, 0) != K_TLS_OK) {
      *error = "Could not load ca files";
      return nullptr;
    }
  }
  char err[512] = "";
  int protocols = h_get_ssl_protocols(H_SETTINGS_HALVANI_SSL_PROTOCOLS, err, sizeof err);
  // A negative result is an error whose text is in err.
  if (protocols < 0) {
    *error = err;
    return nullptr;
  }
  // With K_TLS_PROTOCOLS_ALL the context keeps the protocols it was created with.
  if (protocols != K_TLS_PROTOCOLS_ALL &&
      K_tls_ctx_set_protocols(ctx.get(), protocols, nullptr, 0) != K_TLS_OK) {
    *error = "Could not set configured TLS protocols";
    return nullptr;
  }
  if (const char* ciphers = value_or_null(H_SETTINGS_HALVANI_SSL_CIPHERS)) {
    if (K_tls_ctx_set_ciphers(ctx.get(), ciphers, nullptr, 0) != K_TLS_OK) {
      *error = "Could not set configured TLS ciphers";
      return nullptr;
    }
  }
  // Gives up ownership; until this point an early return destroys the context. comm_listen_deinit
  // destroys it in the end.
  return ctx.release();
}

}  // namespace h::listen
