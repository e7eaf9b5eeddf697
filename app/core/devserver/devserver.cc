// The device servers of the settings, the device callbacks and the standin upload timers.

#include "core/devserver/devserver.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/config/tls_protocols.h"
#include "core/denylist/denylist.h"
#include "core/dispatch/dispatch.h"
#include "core/encode/comm_state.h"
#include "core/log/logging.h"
#include "core/process/process.h"
#include "core/runner/runner.h"
#include "core/sysinfo/records.h"
#include "core/txn/txn.h"
#include "kbase/hash_dict.h"
#include "kbase/status.h"

namespace {

// Starts the plain and TLS device servers named in the settings, turns terminals on standalone
// ports into internal transactions, and schedules uploads of stored transactions. Starting applies
// the connection limits, then parses each server setting, notes its standalone ports and opens the
// listeners. The library's opened and heartbeat callbacks look up the port in that same set and
// queue a transaction on the main event loop. The upload functions share a single timer, guarded
// by timer_mutex, which a queued upload may shorten.
constexpr const char* kDefaultCiphers =
    "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:ECDHE-RSA-"
    "CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-"
    "SHA:ECDHE-RSA-AES128-SHA:AES256-GCM-SHA384:AES256-SHA256:AES256-SHA:AES128-SHA";
constexpr const char* kTlsFail = "Failed to start TLS Device Server: ";
// 15 minutes, used when the settings give no positive interval.
constexpr int64_t kDefaultIntervalMs = 900000;
// Two minutes, the longest wait once an upload has been queued.
constexpr int64_t kQueuedIntervalMs = 120000;
constexpr size_t kLibErrLen = 256;

// Written only while no device server runs (start-up, configuration change).
std::map<uint64_t, uint64_t> standalone_ports;

// Guards stored_timer and queued_armed. It is not recursive, so release it before calling another
// function here that takes it.
std::mutex timer_mutex;
K_event_timer_t* stored_timer = nullptr;
// Set by the first queued upload and cleared only when the timer is stopped, so that later queued
// uploads do not keep pushing the countdown back.
bool queued_armed = false;

using PortFiles = std::map<uint64_t, std::string>;

// Empty parts are kept: "a;;b" gives "a", "" and "b", and an empty text gives one empty part.
// Callers count the parts to judge the form of an entry, so dropping empty ones would let
// malformed entries through.
std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> parts;
  size_t pos = 0;
  while (true) {
    const size_t end = text.find(sep, pos);
    parts.emplace_back(text.substr(pos, end == std::string_view::npos ? end : end - pos));
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return parts;
}

// A decimal number from 1 to 65535, else 0.
uint64_t parse_port(const std::string& text) {
  // Five digits at most keep the value below 100000, so strtoul cannot overflow. "65536" passes
  // this test and is refused at the end.
  if (text.empty() || text.size() > 5) return 0;
  for (char c : text)
    if (!std::isdigit(static_cast<unsigned char>(c))) return 0;
  const unsigned long v = std::strtoul(text.c_str(), nullptr, 10);
  return v <= 65535 ? v : 0;
}

// Recognises a drive letter, so that the colon in "C:/key.pem" is not taken for the one between
// port and file.
bool single_letter(const std::string& s) {
  return s.size() == 1 && std::isalpha(static_cast<unsigned char>(s[0]));
}

// Returns false every time, so that a caller can report and leave in one statement.
bool fail(char* errbuf, size_t errlen, const std::string& message) {
  k::copy_text(message, errbuf, errlen);
  return false;
}

const char* setting_or_empty(h_settings_key_t id) {
  const char* v = h_settings_get_value(id);
  return v ? v : "";
}

// Certificates and options of the TLS servers.
struct TlsConfig {
  int protocols = 0;
  PortFiles keys;
  PortFiles certs;
  std::string default_key;
  std::string default_cert;
  std::string ciphers;
};

// Checks the whole TLS configuration before any listener of the setting is opened, so a mistake in
// it starts none of them.
bool prepare_tls(TlsConfig* tls, char* errbuf, size_t errlen) {
  char err[kLibErrLen] = "";
  tls->protocols = h_get_ssl_protocols(H_SETTINGS_DEVICE_SERVER_SSL_PROTOCOLS, err, sizeof err);
  if (tls->protocols < 0) return fail(errbuf, errlen, kTlsFail + std::string(err));
  const std::string key = setting_or_empty(H_SETTINGS_DEVICE_SERVER_SSL_KEY);
  const std::string cert = setting_or_empty(H_SETTINGS_DEVICE_SERVER_SSL_CERT);
  if (key.empty() || cert.empty())
    return fail(errbuf, errlen, kTlsFail + std::string("key or cert not configured"));
  if (!h_deviceserver_split_key_or_cert(key.c_str(), &tls->keys, &tls->default_key, "key", errbuf,
                                        errlen) ||
      !h_deviceserver_split_key_or_cert(cert.c_str(), &tls->certs, &tls->default_cert, "cert",
                                        errbuf, errlen))
    return false;
  // Equal counts, plus the loop below finding each key port among the certificates, prove that
  // both maps hold the same ports; neither test is enough alone.
  if (tls->keys.size() != tls->certs.size())
    return fail(errbuf, errlen,
                kTlsFail + std::string("key or cert port specific config count mismatch"));
  for (const auto& [port, file] : tls->keys)
    if (!tls->certs.count(port))
      return fail(errbuf, errlen, kTlsFail + std::string("key and cert ports both not present"));
  if (tls->default_key.empty() != tls->default_cert.empty())
    return fail(errbuf, errlen,
                kTlsFail + std::string("default key and port must be configured together"));
  // The device server's own list wins, then the general one, then the built-in default.
  tls->ciphers = setting_or_empty(H_SETTINGS_DEVICE_SERVER_SSL_CIPHERS);
  if (tls->ciphers.empty()) tls->ciphers = setting_or_empty(H_SETTINGS_HALVANI_SSL_CIPHERS);
  if (tls->ciphers.empty()) tls->ciphers = kDefaultCiphers;
  return true;
}

// Returns a reference to one of its arguments, so do not pass a temporary as files or dflt.
const std::string& file_for(const PortFiles& files, uint64_t port, const std::string& dflt) {
  auto it = files.find(port);
  return it != files.end() ? it->second : dflt;
}

bool start_tls(const TlsConfig& tls, KD_dev_type_t type, uint64_t port, char* errbuf,
               size_t errlen) {
  const std::string& key = file_for(tls.keys, port, tls.default_key);
  const std::string& cert = file_for(tls.certs, port, tls.default_cert);
  char msg[kLibErrLen];
  // Can still happen after prepare_tls succeeds: a list with only port entries has no default for
  // a server on another port.
  if (key.empty()) {
    std::snprintf(msg, sizeof msg, "%sport %llu does not have a key configured and no default key",
                  kTlsFail, static_cast<unsigned long long>(port));
    return fail(errbuf, errlen, msg);
  }
  if (cert.empty()) {
    std::snprintf(msg, sizeof msg, "%sport %llu does not have a cert configured and no default key",
                  kTlsFail, static_cast<unsigned long long>(port));
    return fail(errbuf, errlen, msg);
  }
  char err[kLibErrLen] = "";
  if (!KD_ipserver_tls_start(type, static_cast<int>(port), 1, key.c_str(), cert.c_str(),
                             setting_or_empty(H_SETTINGS_DEVICE_SERVER_SSL_CADIR), tls.protocols,
                             tls.ciphers.c_str(), err, sizeof err))
    return fail(errbuf, errlen, kTlsFail + std::string(err));
  return true;
}

int bl_event(K_io_t* io, int kind) { return h_bl_devipserver_record_event_cb(io, kind) ? 1 : 0; }
int bl_banned(K_io_t* io) { return h_bl_devipserver_is_bl_cb(io) ? 1 : 0; }

}  // namespace

// Reads a ';'-separated list whose entries are a default file or "port:file". Pass an empty dflt,
// since text already in it counts as a first default and makes the next one an error. word appears
// only in the messages. A port named twice keeps its last file.
bool h_deviceserver_split_key_or_cert(const char* text, PortFiles* per_port, std::string* dflt,
                                      const char* word, char* errbuf, size_t errlen) {
  const std::string w = word ? word : "";
  const std::string_view list = text ? text : "";
  if (list.empty()) return fail(errbuf, errlen, kTlsFail + w + " parse failed");
  for (const std::string& entry : split(list, ';')) {
    if (entry.empty()) continue;
    const std::vector<std::string> parts = split(entry, ':');
    std::string port_text;
    std::string file;
    // A lone file name, or a path that starts with a drive letter, has no port and becomes the
    // default.
    if (parts.size() == 1 || (parts.size() == 2 && single_letter(parts[0]))) {
      if (!dflt->empty())
        return fail(errbuf, errlen,
                    std::string(kTlsFail) + "more than one default " + w + " found");
      *dflt = entry;
      continue;
    }
    if (parts.size() == 2) {
      port_text = parts[0];
      file = parts[1];
    } else if (parts.size() == 3 && single_letter(parts[1])) {
      port_text = parts[0];
      // Puts back the colon that the split removed: "8443:C:/k.pem" arrives as "8443", "C" and
      // "/k.pem", and the file becomes "C:/k.pem".
      file = parts[1] + ":" + parts[2];
    } else {
      return fail(errbuf, errlen, std::string(kTlsFail) + "too many " + w + " parts found");
    }
    const uint64_t port = parse_port(port_text);
    if (port == 0)
      return fail(errbuf, errlen, kTlsFail + w + " port parse failed: port = '" + port_text + "'");
    // The second test catches "8443:C:", where file is "C:" and so not empty although the path is
    // missing.
    if (file.empty() || (parts.size() == 3 && parts[2].empty()))
      return fail(errbuf, errlen, kTlsFail + w + " port path empty");
    (*per_port)[port] = file;
  }
  return true;
}

// Accepts exactly "type:port", such as "ingenico_rba:9001". Both outputs are zeroed first, so
// after a failure they hold 0 rather than old values.
bool h_deviceserver_parse_server_entry(const char* entry, KD_dev_type_t* type, uint64_t* port) {
  *type = 0;
  *port = 0;
  const std::vector<std::string> parts = split(entry ? entry : "", ':');
  if (parts.size() != 2) return false;
  const KD_dev_type_t t = KD_dev_type_from_string(parts[0].c_str());
  const uint64_t p = parse_port(parts[1]);
  if (t == 0 || p == 0) return false;
  *type = t;
  *port = p;
  return true;
}

bool h_deviceserver_start_int(h_settings_key_t id, char* errbuf, size_t errlen) {
  // Ids outside the four server settings succeed without doing anything. The range test relies on
  // those four keys being next to each other, with these two at the ends.
  if (id < H_SETTINGS_DEVICE_SERVER_IPSERVER || id > H_SETTINGS_DEVICE_SERVER_SSLSERVER_STANDALONE)
    return true;
  const std::string setting = setting_or_empty(id);
  if (setting.empty()) return true;
  const bool tls_server = id == H_SETTINGS_DEVICE_SERVER_SSLSERVER ||
                          id == H_SETTINGS_DEVICE_SERVER_SSLSERVER_STANDALONE;
  const bool standalone = id == H_SETTINGS_DEVICE_SERVER_IPSERVER_STANDALONE ||
                          id == H_SETTINGS_DEVICE_SERVER_SSLSERVER_STANDALONE;
  TlsConfig tls;
  if (tls_server && !prepare_tls(&tls, errbuf, errlen)) return false;
  for (const std::string& entry : split(setting, ';')) {
    KD_dev_type_t type = 0;
    uint64_t port = 0;
    // Unlike the key and certificate lists, an empty entry is an error here, so a trailing ';'
    // fails. Entries before the bad one have already been started.
    if (!h_deviceserver_parse_server_entry(entry.c_str(), &type, &port))
      return fail(errbuf, errlen, "Failed to start Device Server: server config invalid");
    // Noted before the listener opens, so a terminal that connects at once is already recognised
    // as standalone.
    if (standalone) standalone_ports[port] = port;
    if (tls_server) {
      if (!start_tls(tls, type, port, errbuf, errlen)) return false;
      continue;
    }
    char err[kLibErrLen] = "";
    if (!KD_ipserver_start(type, static_cast<int>(port), 1, err, sizeof err))
      return fail(errbuf, errlen, "Failed to start IP Device Server: " + std::string(err));
  }
  return true;
}

void h_deviceserver_clear_standalone_ports() { standalone_ports.clear(); }

bool h_is_standalone_port(uint64_t port) { return standalone_ports.count(port) != 0; }

bool h_deviceserver_start_all(char* errbuf, size_t errlen) {
  // The device server's own limit takes precedence; the general one is read only when the former
  // is not set.
  const h_settings_key_t conns_key = h_settings_has_value(H_SETTINGS_DEVICE_SERVER_MAX_CONNS)
                                         ? H_SETTINGS_DEVICE_SERVER_MAX_CONNS
                                         : H_SETTINGS_HALVANI_MAX_CONNS;
  if (h_settings_has_value(conns_key)) {
    const int64_t n = h_settings_get_int(conns_key, -1);
    // A negative number leaves the library's limit unchanged, while zero is passed on.
    if (n >= 0) KD_ipserver_set_max_conns(static_cast<size_t>(n));
  }
  const int64_t slots = h_settings_get_int(H_SETTINGS_DEVICE_SERVER_HEARTBEAT_COUNT, 0);
  if (slots > 0) KD_ipserver_set_heartbeat_slots(static_cast<size_t>(slots));
  // Stops at the first setting that fails; the ones after it are not tried.
  for (h_settings_key_t id :
       {H_SETTINGS_DEVICE_SERVER_IPSERVER, H_SETTINGS_DEVICE_SERVER_IPSERVER_STANDALONE,
        H_SETTINGS_DEVICE_SERVER_SSLSERVER, H_SETTINGS_DEVICE_SERVER_SSLSERVER_STANDALONE})
    if (!h_deviceserver_start_int(id, errbuf, errlen)) return false;
  return true;
}

bool h_deviceserver_restart(char* errbuf, size_t errlen) {
  // A server started again as it runs keeps its listener and the terminals connected to it;
  // the others are stopped once the new settings have started.
  KD_ipserver_restart_begin();
  // Cleared first because starting refills it; a port dropped from the settings would otherwise
  // stay standalone.
  h_deviceserver_clear_standalone_ports();
  const bool ok = h_deviceserver_start_all(errbuf, errlen);
  // Runs on failure too, so that a restart once begun is also ended.
  KD_ipserver_restart_end();
  return ok;
}

void h_deviceserver_register_callbacks() {
  KD_ipserver_register_ipblacklist(bl_event, bl_banned);
  KD_ipserver_register_device_opened(h_deviceserver_device_opened);
  KD_ipserver_register_device_heartbeat(h_deviceserver_device_heartbeat);
}

// Records the connection in the history for every port; the call after it acts only on standalone
// ports.
void h_deviceserver_device_opened(KD_ipserver_client_t*, const char* ipaddr, int port,
                                  KD_dev_type_t type, const char* serialnum) {
  h_add_ipdevice_history(ipaddr, static_cast<uint32_t>(port), static_cast<uint32_t>(type),
                         serialnum, 1);
  h_deviceserver_start_standalone(port, type, serialnum);
}

int h_deviceserver_device_heartbeat(int port, KD_dev_type_t type, const char* serialnum) {
  h_deviceserver_start_standalone(port, type, serialnum);
  return 1;
}

void h_deviceserver_start_standalone(int port, KD_dev_type_t type, const char* serialnum) {
  // Does nothing for an ordinary port or while there is no event loop to run the transaction.
  if (port <= 0 || !h_is_standalone_port(static_cast<uint64_t>(port)) || !h_el) return;
  char device[64];
  // The buffer leaves 54 characters for the serial number after "IPCLIENT:"; a longer one is cut.
  std::snprintf(device, sizeof device, "IPCLIENT:%s", serialnum ? serialnum : "");
  // Builds the request a client would send, with the "IPCLIENT:" prefix that h_get_deivce_params
  // understands.
  K_hash_dict_t* request = K_hash_dict_create_request();
  K_hash_dict_insert(request, "h_action", "standalone");
  K_hash_dict_insert(request, "h_devicetype", KD_dev_type_to_str(type));
  K_hash_dict_insert(request, "h_device", device);
  comm_state_t* comm = comm_state_create();
  comm->kind = COMM_TYPE_FUNC;
  h_txn_t* txn = h_txn_create_taking(h_el, request, comm);
  h_logging_log(H_LOG_TRAN_LIFE, txn->log_id, H_LOGID_TRAN,
                "%s CREATED internal stand alone transaction", __func__);
  // Held until the transaction is queued, so whoever takes the lock next finds its state machine
  // and runner both set. The state must be in place before the trace and the queueing use it.
  std::lock_guard<std::mutex> lk(txn->lock);
  txn->internal = 1;
  txn->sm = comm_process_action(txn);
  txn->runner = sm_trans_runner;
  h_txn_trace_sm(txn, txn->sm);
  h_txn_queue_sm_runner(txn);
}

// Converts minutes to milliseconds: 5 gives 300000. Zero, a negative value or no setting gives the
// default.
int64_t h_standin_upload_interval_ms() {
  const int64_t minutes = h_settings_get_int(H_SETTINGS_STANDIN_UPLOAD_INTERVAL, 0);
  return minutes > 0 ? minutes * 60000 : kDefaultIntervalMs;
}

void h_start_standin_timer(K_event_loop_t* el) {
  if (!h_settings_get_bool(H_SETTINGS_STANDIN_ENABLED, false)) return;
  {
    std::lock_guard lk(timer_mutex);
    // An existing timer is left alone, so calling this again does not restart its countdown.
    if (stored_timer) return;
  }
  h_start_stored_upload_timer(el, h_standin_upload_interval_ms());
}

// Posts one upload run to the loop at once, then sets the shared timer to ms. A timer that already
// exists is reset rather than doubled.
void h_start_stored_upload_timer(K_event_loop_t* el, int64_t ms) {
  if (!el) return;
  K_event_task_add(el, sm_store_tran_upload_starter, el);
  std::lock_guard lk(timer_mutex);
  if (stored_timer) {
    K_event_timer_reset(stored_timer, ms);
    return;
  }
  stored_timer = K_event_timer_add(el, sm_store_tran_upload_starter, el);
  if (stored_timer) K_event_timer_start(stored_timer, ms);
}

void h_start_queued_upload_timer(K_event_loop_t* el) {
  if (!el) return;
  K_event_task_add(el, sm_store_tran_upload_starter, el);
  {
    std::lock_guard lk(timer_mutex);
    // Later queued uploads stop here: their immediate run is already posted, and the shortened
    // timer keeps its countdown.
    if (queued_armed) return;
    queued_armed = true;
  }
  // Shortens the wait but never lengthens it: 30 minutes becomes 120000 ms, while a configured
  // single minute stays 60000. Called after the lock is released, because it takes the same mutex.
  h_start_stored_upload_timer(el, std::min(h_standin_upload_interval_ms(), kQueuedIntervalMs));
}

// Takes the pointer out under the lock, so no other call can reset a timer that is being removed.
// Clearing queued_armed lets the next queued upload shorten a new timer.
void h_stop_standin_timer() {
  K_event_timer_t* t = nullptr;
  {
    std::lock_guard lk(timer_mutex);
    t = stored_timer;
    stored_timer = nullptr;
    queued_armed = false;
  }
  if (t) K_event_timer_remove(t);
}
