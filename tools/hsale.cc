// hsale: sends one client request (its key=value arguments) to a running Halvani over TLS and
// prints the reply's key=value lines, card data and secrets hidden as the log hides them and
// card numbers masked, then the plain customer receipt the reply carries.
//
//   hsale [--host H] [--port N] --cafile FILE [--timeout S] key=value...
//
// The password comes from HALVANI_PASSWORD, never from the command line (which other users
// see). The server's certificate is verified against FILE and the host's address or name.
// Exit status 0 when the reply's h_errorcode is SUCCESS, 4 for any other reply, 1 when no reply
// came, 2 on bad usage.

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/log/hidden_reply_keys.h"
#include "kbase/ascii.hpp"
#include "kbase/buf.h"
#include "kbase/card_mask.hpp"
#include "kbase/handles.hpp"
#include "kbase/hash_dict.h"
#include "kbase/stx.h"

namespace {

constexpr char kUsage[] =
    "usage: %s [--host H] [--port N] --cafile FILE [--timeout S] key=value...\n";
constexpr char kRequestId[] = "hsale";
constexpr std::string_view kCustomerReceipt = "h_rcpt_cust_";

struct Options {
  std::string host = "127.0.0.1";
  std::string port = "8123";
  std::string cafile;
  long timeout_s = 700;  // longer than the longest card wait of a flow
};

using CtxPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free_all)>;

void print_tls_error(const char* what) {
  char text[256] = "";
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  fprintf(stderr, "hsale: %s: %s\n", what, text);
}

bool is_ip_address(const std::string& host) {
  ASN1_OCTET_STRING* ip = a2i_IPADDRESS(host.c_str());
  ASN1_OCTET_STRING_free(ip);
  return ip != nullptr;
}

// A TLS connection to the server whose certificate chains to the CA file and names the host.
BioPtr connect_tls(const Options& o, SSL_CTX* ctx) {
  if (SSL_CTX_load_verify_locations(ctx, o.cafile.c_str(), nullptr) != 1) {
    print_tls_error(("cannot read " + o.cafile).c_str());
    return BioPtr(nullptr, BIO_free_all);
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  BioPtr bio(BIO_new_ssl_connect(ctx), BIO_free_all);
  SSL* ssl = nullptr;
  BIO_get_ssl(bio.get(), &ssl);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (is_ip_address(o.host)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, o.host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, o.host.c_str(), 0);
    SSL_set_tlsext_host_name(ssl, o.host.c_str());
  }
  const std::string target = o.host + ":" + o.port;
  BIO_set_conn_hostname(bio.get(), target.c_str());
  if (BIO_do_connect(bio.get()) != 1 || BIO_do_handshake(bio.get()) != 1) {
    print_tls_error(("cannot connect to " + target).c_str());
    return BioPtr(nullptr, BIO_free_all);
  }
  const int fd = static_cast<int>(BIO_get_fd(bio.get(), nullptr));
  timeval tv{o.timeout_s, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return bio;
}

// The reply to our request: the first whole STX message with our identifier.
bool read_reply(BIO* bio, K_hash_dict_t* reply) {
  std::string in;
  char buf[4096];
  for (;;) {
    K_stx_msg_t msg;
    while (K_stx_read(in.data(), in.size(), 0, &msg) != K_STX_INCOMPLETE) {
      const std::string_view id(reinterpret_cast<const char*>(msg.id), msg.id ? msg.id_len : 0);
      if (msg.reason == nullptr && id == kRequestId) {
        K_stx_parse_kv(msg.body, msg.body_len, reply);
        return true;
      }
      in.erase(0, msg.length);
    }
    const int n = BIO_read(bio, buf, sizeof buf);
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
  }
}

// A value as the log shows it: hidden for card data and secrets, card numbers masked in any other.
std::string shown(std::string_view key, std::string_view value) {
  if (h::reply_key_hidden(key)) return "<HIDDEN..." + std::to_string(value.size()) + ">";
  std::string masked;
  return k::mask_card_numbers(value, &masked) ? masked : std::string(value);
}

// A command-line value, kept to one line of the request.
std::string one_line(std::string_view v) {
  std::string out;
  for (char c : v)
    if (c != '\r' && c != '\n') out.push_back(c);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  k::DictPtr request(K_hash_dict_create_request());
  int i = 1;
  for (; i < argc && strncmp(argv[i], "--", 2) == 0; i += 2) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) {
      fprintf(stderr, kUsage, argv[0]);
      return 2;
    }
    const char* value = argv[i + 1];
    if (flag == "--host") {
      o.host = value;
    } else if (flag == "--port") {
      o.port = value;
    } else if (flag == "--cafile") {
      o.cafile = value;
    } else if (flag == "--timeout") {
      o.timeout_s = atol(value);
    } else {
      fprintf(stderr, kUsage, argv[0]);
      return 2;
    }
  }
  for (; i < argc; ++i) {
    const char* eq = strchr(argv[i], '=');
    if (!eq || eq == argv[i]) {
      fprintf(stderr, "hsale: not a key=value pair: %s\n", argv[i]);
      return 2;
    }
    if (k::iequals(std::string_view(argv[i], static_cast<size_t>(eq - argv[i])), "password")) {
      fprintf(stderr, "hsale: give the password in HALVANI_PASSWORD, not as an argument\n");
      return 2;
    }
    const std::string key = one_line(std::string_view(argv[i], static_cast<size_t>(eq - argv[i])));
    K_hash_dict_insert(request.get(), key.c_str(), one_line(eq + 1).c_str());
  }
  if (o.cafile.empty() || o.timeout_s <= 0 || K_hash_dict_count(request.get()) == 0) {
    fprintf(stderr, kUsage, argv[0]);
    return 2;
  }
  if (const char* password = getenv("HALVANI_PASSWORD"); password != nullptr && *password)
    K_hash_dict_insert(request.get(), "password", one_line(password).c_str());

  CtxPtr ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  BioPtr bio = ctx ? connect_tls(o, ctx.get()) : BioPtr(nullptr, BIO_free_all);
  if (!bio) return 1;
  k::BufPtr frame(K_buf_create(512));
  K_stx_write(frame.get(), kRequestId, strlen(kRequestId), request.get());
  if (BIO_write(bio.get(), K_buf_data(frame.get()), static_cast<int>(K_buf_len(frame.get()))) <=
      0) {
    print_tls_error("cannot send the request");
    return 1;
  }
  k::DictPtr reply(K_hash_dict_create_request());
  if (!read_reply(bio.get(), reply.get())) {
    fprintf(stderr, "hsale: the connection ended without a reply\n");
    return 1;
  }

  std::string receipt;
  size_t pos = 0;
  const char* key = nullptr;
  const char* value = nullptr;
  while (K_hash_dict_next(reply.get(), &pos, &key, &value)) {
    const std::string_view k = key;
    if (k::istarts_with(k, kCustomerReceipt)) {
      receipt += shown(k, value) + "\n";
    } else if (!k::istarts_with(k, "h_rcpt_")) {
      printf("%s=%s\n", key, shown(k, value).c_str());
    }
  }
  if (!receipt.empty()) printf("\ncustomer receipt:\n%s", receipt.c_str());
  const char* code = K_hash_dict_get(reply.get(), "h_errorcode");
  return code != nullptr && strcmp(code, "SUCCESS") == 0 ? 0 : 4;
}
