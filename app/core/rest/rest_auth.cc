// Credentials of REST requests: Basic authorization, API keys, MFA codes, signing headers.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/rest/rest.h"
#include "core/rest/rest_internal.h"
#include "core/vocab_keys.h"
#include "kbase/ascii.hpp"
#include "kbase/card_mask.hpp"
#include "kbase/codec.hpp"
#include "kbase/http.h"
#include "kbase/status.h"

namespace {

// Turns the authentication headers of one HTTP request into entries of its request dictionary.
// collect_credentials chooses between Basic authorization and an API key, then adds the MFA code,
// the dual authorization and the signing headers. parse_basic does the decoding for it and for
// rg_rest_parse_basic_auth, which hands out C strings instead. Refusals pass through fail, so
// their messages are masked before they reach the caller's buffer. Nothing is kept between calls.
constexpr std::string_view kSpace(" \t\r\n");

// Text of nothing but blanks gives an empty view, which the callers treat as a missing credential.
std::string_view trim(std::string_view s) {
  size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  // For " ab " the first kept index is 1 and the last is 2, so the length is 2 - 1 + 1 = 2.
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// The message becomes the refusal's verbiage: a card number in the client's text it quotes is
// masked.
rg_rest_result_t fail(rg_rest_result_t code, std::string_view message, char* errbuf,
                      size_t errlen) {
  // Declared outside the call because the text to copy may be a view into it.
  std::string masked;
  k::copy_text(k::mask_card_numbers(message, &masked) ? masked : message, errbuf, errlen);
  return code;
}

rg_rest_result_t parse_basic(std::string_view header, std::string* user, std::string* password,
                             char* errbuf, size_t errlen) {
  // find_first_not_of gives npos for a blank header, and substr would throw on that; std::min
  // turns it into the size, leaving an empty scheme that is refused below.
  std::string_view rest = header.substr(std::min(header.size(), header.find_first_not_of(kSpace)));
  size_t word_end = std::min(rest.size(), rest.find_first_of(kSpace));
  std::string_view scheme = rest.substr(0, word_end);
  // The size test makes the prefix test an exact match, so "Basics" is refused.
  if (scheme.size() != 5 || !k::istarts_with(scheme, "Basic")) {
    std::string msg = "Authorization type '" + std::string(scheme) + "', not supported";
    return fail(RG_REST_AUTH_TYPE, msg, errbuf, errlen);
  }
  std::vector<uint8_t> decoded;
  // Empty decoded data is refused with the same message as undecodable data.
  if (!k::base64_decode(trim(rest.substr(word_end)), &decoded).ok() || decoded.empty())
    return fail(RG_REST_AUTH_INVALID, "Failed to base64 decode authorization data", errbuf, errlen);
  std::string text(decoded.begin(), decoded.end());
  // Only the first colon splits, so a password may contain more: "a|b:p:q" gives user "a:b" and
  // password "p:q".
  size_t colon = text.find(':');
  if (colon == std::string::npos)
    return fail(RG_REST_AUTH_INVALID, "Failed to split username and password", errbuf, errlen);
  // A user and sub-user are written with '|' between them and arrive joined by ':'.
  *user = text.substr(0, colon);
  for (char& c : *user)
    if (c == '|') c = ':';
  *password = text.substr(colon + 1);
  return RG_REST_OK;
}

// Passes explicit lengths, so values need no NUL at the end. An empty view may hold a null pointer
// and is replaced by "".
void insert(K_hash_dict_t* d, const char* key, std::string_view value) {
  K_hash_dict_insert_len(d, key, std::string_view(key).size(), value.empty() ? "" : value.data(),
                         value.size());
}

}  // namespace

rg_rest_result_t rg_rest_parse_basic_auth(const char* header, char** out_user, char** out_password,
                                          char* errbuf, size_t errlen) {
  // Cleared before any check, so a caller can free both outputs whatever the result.
  if (out_user) *out_user = nullptr;
  if (out_password) *out_password = nullptr;
  if (!header || !out_user || !out_password)
    return fail(RG_REST_INVALID_USE, "Invalid use", errbuf, errlen);
  std::string user, password;
  rg_rest_result_t rc = parse_basic(header, &user, &password, errbuf, errlen);
  if (rc != RG_REST_OK) return rc;
  *out_user = strdup(user.c_str());
  *out_password = strdup(password.c_str());
  // If either copy fails, both are dropped, so the caller never gets half a pair; free accepts the
  // null one.
  if (!*out_user || !*out_password) {
    std::free(*out_user);
    std::free(*out_password);
    *out_user = *out_password = nullptr;
    return fail(RG_REST_INVALID_USE, "Invalid use", errbuf, errlen);
  }
  return RG_REST_OK;
}

namespace h::rest {

// `creds` is filled only once the main credentials are accepted or, on an open route, absent; a
// refusal leaves it as it was.
rg_rest_result_t collect_credentials(const K_http_msg_t* http, bool required, K_hash_dict_t* creds,
                                     char* out_errbuf, size_t out_errlen) {
  // The reason goes out only with a failure: an open route may go on without credentials.
  char errbuf[160] = "";
  size_t errlen = sizeof errbuf;
  const char* authorization = K_http_msg_header(http, "Authorization");
  const char* key_id = K_http_msg_header(http, "X-API-KEY-ID");
  rg_rest_result_t rc = RG_REST_OK;
  // Reported as invalid rather than missing, so even an open route refuses a request that carries
  // both.
  if (authorization && key_id) {
    rc = fail(RG_REST_AUTH_INVALID, "Cannot have both Authorization and API key", errbuf, errlen);
  } else if (authorization) {
    std::string user, password;
    // A blank header counts as missing, which an open route tolerates; "Bearer x" fails in
    // parse_basic with RG_REST_AUTH_TYPE and is refused everywhere.
    if (trim(authorization).empty()) {
      rc = fail(RG_REST_AUTH_MISSING, "Authorization data not present", errbuf, errlen);
    } else {
      rc = parse_basic(authorization, &user, &password, errbuf, errlen);
      if (rc == RG_REST_OK) {
        insert(creds, h::key::kUsername, user);
        insert(creds, h::key::kPassword, password);
      }
    }
  } else if (key_id) {
    const char* secret = K_http_msg_header(http, "X-API-KEY");
    if (trim(key_id).empty()) {
      // A blank key id or secret is also only missing: no entry is made, and an open route goes
      // on.
      rc = fail(RG_REST_AUTH_MISSING, "Key ID not present", errbuf, errlen);
    } else if (!secret || trim(secret).empty()) {
      rc = fail(RG_REST_AUTH_MISSING, "Key secret not present", errbuf, errlen);
    } else {
      insert(creds, h::key::kApiKeyId, trim(key_id));
      insert(creds, h::key::kApiKeySecret, trim(secret));
    }
  } else {
    rc = fail(RG_REST_AUTH_MISSING, "Authentication data not present", errbuf, errlen);
  }
  // Open routes go on without credentials, but never with malformed ones.
  if (rc != RG_REST_OK && (required || rc != RG_REST_AUTH_MISSING))
    return fail(rc, errbuf, out_errbuf, out_errlen);

  // Stored as received, neither trimmed nor checked here. This step and those below also run for
  // open routes without credentials.
  if (const char* mfa = K_http_msg_header(http, "X-MFA-CODE")) insert(creds, h::key::kMfaCode, mfa);
  if (const char* dual = K_http_msg_header(http, "X-DUAL-Authorization")) {
    std::string user, password;
    // The second person's credentials are optional: if they do not parse, no entry is added, the
    // reason is discarded and the request continues. Their MFA code is taken only together with a
    // valid pair.
    if (parse_basic(dual, &user, &password, nullptr, 0) == RG_REST_OK) {
      insert(creds, "user", user);
      insert(creds, "pwd", password);
      if (const char* mfa = K_http_msg_header(http, "X-DUAL-MFA-CODE"))
        insert(creds, "mfa_code_dual", mfa);
    }
  }
  // Goes by index because the rest of an "X-auth-" name is not fixed; each is stored under the
  // name the header list gives.
  for (size_t i = 0, n = K_http_msg_header_count(http); i < n; ++i) {
    const char* name = nullptr;
    const char* value = nullptr;
    if (K_http_msg_header_at(http, i, &name, &value) && k::istarts_with(name, "X-auth-") && value &&
        *value)
      K_hash_dict_insert(creds, name, value);
  }
  return RG_REST_OK;
}

}  // namespace h::rest
