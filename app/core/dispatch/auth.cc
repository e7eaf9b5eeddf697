// Authentication of system actions: the access lists and the shared secrets, with the
// HMAC-SHA256 proof over h_action, h_id, h_req_sequence and h_req_timestamp.

#include "core/dispatch/auth.h"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/client/comm.h"
#include "core/crypto.h"
#include "core/dispatch/dispatch.h"
#include "core/listener/listener.h"
#include "core/results.h"
#include "core/settings.h"
#include "core/vocab.h"
#include "kbase/handles.hpp"

namespace h::dispatch {
namespace {

// Allowed difference in seconds in either direction, ends included: with now = 1000, timestamps
// from 940 to 1060 pass.
constexpr int64_t kTimestampWindowS = 60;

using Text = k::TextPtr;

const char* value(const h_txn_t* txn, const char* key) {
  const char* v = dict_value(txn->request, key);
  return v ? v : "";
}

// A refusal: the result, `times` RESTRICTED events for the peer, and no machine.
bool refuse(h_txn_t* txn, int code, int times, const char* text) {
  // Returns false so that authenticate_system_action can refuse in one statement. `times` weights
  // the refusal: a wrong or misplaced proof records two events, most other failures one.
  h_txn_set_result(txn, code, "%s", text);
  record_peer_event(txn, H_BL_EVENT_RESTRICTED, times);
  return false;
}

// A signed decimal integer and nothing else.
bool read_int(const char* s, int64_t* out) {
  if (!s || !*s) return false;
  char* end = nullptr;
  // strtoll reports overflow through errno but does not clear it on success, so a stale value
  // would reject a good number.
  errno = 0;
  long long v = std::strtoll(s, &end, 10);
  // "12a" stops at the "a" and is refused, as is "abc", where nothing is consumed. *out is left
  // untouched on failure.
  if (errno != 0 || *end != '\0') return false;
  *out = v;
  return true;
}

bool has_peer_address(const h_txn_t* txn) { return comm_has_peer_addr(txn->comm); }

// Without an allowlisted hook there is no restriction. With one, the peer must be known: a missing
// or detached connection counts as not listed. txn->comm is dereferenced, so it must not be null.
bool on_access_list(h_txn_t* txn, bool master) {
  const auto fn = hooks().allowlisted;
  const h::comm::Connection* c = txn->comm->conn.get();
  return !fn || (c && !txn->comm->detached.load() && fn(c->peer().c_str(), master));
}

}  // namespace

// True means the action must pass authenticate_system_action before anything else is done with it.
bool is_system_action(const h_txn_t* txn) {
  switch (h_action_peer_check(txn->action)) {
    case H_PEER_CHECK_NONE:
      return false;
    case H_PEER_CHECK_MASTER:
      // sysinfo asking for the version is open to everyone.
      return !(txn->action == H_ACTION_SYSINFO && (txn->sysinfo_action & H_SYSINFO_VERSION));
    case H_PEER_CHECK_ALLOWLIST:
      // The device server's own standalone loops are not client requests.
      return !(txn->action == H_ACTION_STANDALONE && txn->internal);
  }
  return false;
}

bool authenticate_system_action(h_txn_t* txn, int64_t now) {
  const bool master = h_action_peer_check(txn->action) == H_PEER_CHECK_MASTER;
  if (!txn->in_process && has_peer_address(txn) && !on_access_list(txn, master))
    return refuse(txn, H_ERRCODE_FAILURE, 1, "Operation not allowed");

  // Master actions have their own secret, so a proof made with the ordinary one does not fit them
  // unless both settings are equal.
  const char* secret = h_settings_get_value(master ? H_SETTINGS_HALVANI_SHAREDSECRET_MC
                                                   : H_SETTINGS_HALVANI_SHAREDSECRET);
  if (!secret) secret = "";
  const char* proof = value(txn, key::kReqHmacSha256);
  if (!txn->in_process && !h_is_localonly && !*secret)
    return refuse(txn, H_ERRCODE_FAILURE, 1, "Configuration error: Shared secret not set");
  // Reached without a secret only by in-process requests or in local-only mode; with no proof sent
  // either, there is nothing to check.
  if (!*secret && !*proof) return true;
  if (!*secret) return refuse(txn, H_ERRCODE_INVALID_PARAM, 2, "HMAC auth not in use");
  if (!*proof)
    return refuse(txn, H_ERRCODE_MISSING_PARAM, 2, "Missing parameter: h_req_hmacsha256");

  // The raw request values are joined in this fixed order without separators: "ping", "7", "12"
  // and "1000" give "ping7121000". The sender must build the same bytes, so changing the order or
  // the keys breaks existing clients.
  std::string message;
  for (const char* key : {key::kAction, key::kId, key::kReqSequence, key::kReqTimestamp}) {
    const char* part = value(txn, key);
    if (!*part) {
      const std::string text = std::string("Missing parameter: ") + key;
      return refuse(txn, H_ERRCODE_MISSING_PARAM, 1, text.c_str());
    }
    message += part;
  }
  int64_t ts = 0;
  // The parse comes first, so ts is compared only when it holds a real value.
  if (!read_int(value(txn, key::kReqTimestamp), &ts) || ts < now - kTimestampWindowS ||
      ts > now + kTimestampWindowS)
    return refuse(txn, H_ERRCODE_INVALID_PARAM, 1, "Timestamp out of range");
  Text mac(h_hmac_sha256(secret, message.c_str()));
  // A null mac, meaning none could be computed, fails like a mismatch.
  if (!mac || !h_digest_equal(mac.get(), proof))
    return refuse(txn, H_ERRCODE_FAILURE, 2, "HMAC AUTHENTICATION FAILED");
  return true;
}

}  // namespace h::dispatch
