#pragma once
// Halvani's settings: halvani.ini read through numeric key ids, with older section and key names
// converted at load, and saved back by a three-way merge that keeps what changed on disk.
//
// Defaults live with the readers: a typed getter takes the reader's default for an absent key.
// Reads take no lock and may run on any thread while a load or save runs; a value returned here
// belongs to the settings and stays valid on the calling thread until its first read after the
// next save or unload, so callers copy what they keep.

#include <stddef.h>
#include <stdint.h>

#include "kbase/hash_dict.h"

// Ids of the configuration keys; 25 and 89 are not used.
typedef enum h_settings_key_e : uint32_t {
  H_SETTINGS_PAYMENT_SERVER_HOST = 1,
  H_SETTINGS_PAYMENT_SERVER_PORT = 2,
  H_SETTINGS_PAYMENT_SERVER_SSL_AUTH_CERT = 3,
  H_SETTINGS_PAYMENT_SERVER_SSL_AUTH_KEY = 4,
  H_SETTINGS_PAYMENT_SERVER_SSL_CADIR = 5,
  H_SETTINGS_PAYMENT_SERVER_SSL_CERT_VALIDATE = 6,
  H_SETTINGS_PAYMENT_SERVER_PERSIST_CONN = 7,
  H_SETTINGS_HALVANI_PORT = 8,
  H_SETTINGS_HALVANI_PROXY_PROTOCOL_PORT = 9,
  H_SETTINGS_HALVANI_SHAREDSECRET = 10,
  H_SETTINGS_HALVANI_SHAREDSECRET_MC = 11,
  H_SETTINGS_HALVANI_ENABLE_MODIFYCONFIG = 12,
  H_SETTINGS_HALVANI_LOCALONLY = 13,
  H_SETTINGS_HALVANI_SSL_CADIR = 14,
  H_SETTINGS_HALVANI_SSL_CERT = 15,
  H_SETTINGS_HALVANI_SSL_KEY = 16,
  H_SETTINGS_HALVANI_SSL_PROTOCOLS = 17,
  H_SETTINGS_HALVANI_SSL_CIPHERS = 18,
  H_SETTINGS_HALVANI_IDLE_CONN_TIMEOUT = 19,
  H_SETTINGS_HALVANI_REQ_RECEIVE_TIMEOUT = 20,
  H_SETTINGS_HALVANI_REQ_MAX_SIZE = 21,
  H_SETTINGS_HALVANI_MAX_CONNS = 22,
  H_SETTINGS_HALVANI_PASSWORD_ITERATIONS = 23,
  H_SETTINGS_HALVANI_CARDWAIT = 24,
  H_SETTINGS_HALVANI_UNSUPPORTEDCARD = 26,
  H_SETTINGS_HALVANI_SIGNATURETIMEOUT = 27,
  H_SETTINGS_HALVANI_GUIMODE = 28,
  H_SETTINGS_HALVANI_SERIALQUIRKS = 29,
  H_SETTINGS_HALVANI_EVENT_LOOP = 30,
  H_SETTINGS_HALVANI_NODEID = 31,
  H_SETTINGS_DEVICE_SERVER_IPSERVER = 32,
  H_SETTINGS_DEVICE_SERVER_IPSERVER_STANDALONE = 33,
  H_SETTINGS_DEVICE_SERVER_SSLSERVER = 34,
  H_SETTINGS_DEVICE_SERVER_SSLSERVER_STANDALONE = 35,
  H_SETTINGS_DEVICE_SERVER_SSL_CERT = 36,
  H_SETTINGS_DEVICE_SERVER_SSL_KEY = 37,
  H_SETTINGS_DEVICE_SERVER_SSL_CADIR = 38,
  H_SETTINGS_DEVICE_SERVER_SSL_PROTOCOLS = 39,
  H_SETTINGS_DEVICE_SERVER_SSL_CIPHERS = 40,
  H_SETTINGS_DEVICE_SERVER_MAX_CONNS = 41,
  H_SETTINGS_DEVICE_SERVER_HEARTBEAT_COUNT = 42,
  H_SETTINGS_DB_TYPE = 43,
  H_SETTINGS_DB_CONNECTION = 44,
  H_SETTINGS_DB_RO_CONNECTION = 45,
  H_SETTINGS_DB_CONN_FLAGS = 46,
  H_SETTINGS_DB_NUM_CONNS = 47,
  H_SETTINGS_DB_NUM_RO_CONNS = 48,
  H_SETTINGS_DB_TO_RECONNECT = 49,
  H_SETTINGS_DB_TO_IDLE = 50,
  H_SETTINGS_DB_TO_FALLBACK = 51,
  H_SETTINGS_DB_USERNAME = 52,
  H_SETTINGS_DB_PASSWORD = 53,
  H_SETTINGS_LOGGING_LEVEL = 54,
  H_SETTINGS_LOGGING_SYSTEM = 55,
  H_SETTINGS_LOGGING_TIME_PREFIX = 56,
  H_SETTINGS_LOGGING_SYSLOG_FACILITY = 57,
  H_SETTINGS_LOGGING_TCPSYSLOG_HOST = 58,
  H_SETTINGS_LOGGING_TCPSYSLOG_PORT = 59,
  H_SETTINGS_LOGGING_TCPSYSLOG_BUFSIZE = 60,
  H_SETTINGS_LOGGING_FILE_DIRECTORY = 61,
  H_SETTINGS_LOGGING_FILE_KEEP = 62,
  H_SETTINGS_LOGGING_FILE_ARCHIVE = 63,
  H_SETTINGS_LOGGING_FILE_ARCHIVE_EXT = 64,
  H_SETTINGS_LOGGING_FILE_ROTATE_AUTOSTART = 65,
  H_SETTINGS_LOGGING_FILE_ROTATE_DAYS = 66,
  H_SETTINGS_LOGGING_FILE_ROTATE_SIZE = 67,
  H_SETTINGS_LOGGING_DEVICE = 68,
  H_SETTINGS_TAB_ONLY_STANDIN = 69,
  H_SETTINGS_STANDIN_ENABLED = 70,
  H_SETTINGS_STANDIN_AUTH_CODE = 71,
  H_SETTINGS_STANDIN_VERBIAGE_APPROVE = 72,
  H_SETTINGS_STANDIN_VERBIAGE_DECLINE = 73,
  H_SETTINGS_STANDIN_MAX_TRANS = 74,
  H_SETTINGS_STANDIN_MAX_TRAN_AMOUNT = 75,
  H_SETTINGS_STANDIN_MAX_AGGREGATE_AMOUNT = 76,
  H_SETTINGS_STANDIN_MAX_OFFLINE_TIME = 77,
  H_SETTINGS_STANDIN_MAX_PROC_RETRY = 78,
  H_SETTINGS_STANDIN_UPLOAD_INTERVAL = 79,
  H_SETTINGS_STANDIN_KEEP_RESPONSE_DAYS = 80,
  H_SETTINGS_DENY_LIST_TIME_SPAN = 81,
  H_SETTINGS_DENY_LIST_TIME_SPAN_FAIL = 82,
  H_SETTINGS_DENY_LIST_BAN_TIME = 83,
  H_SETTINGS_DENY_LIST_BAN_EXTEND = 84,
  H_SETTINGS_DENY_LIST_ALLOWLIST = 85,
  H_SETTINGS_DENY_LIST_UNAUTHENTICATED_ALLOWLIST = 86,
  H_SETTINGS_DENY_LIST_MASTER_COMMAND_ALLOWLIST = 87,
  H_SETTINGS_DENY_LIST_HEALTH_CHECK_LIST = 88,
  H_SETTINGS_DENY_LIST_ALLOWLIST_LOG = 90,
  H_SETTINGS_DENY_LIST_MAX_CONNECT = 91,
  H_SETTINGS_DENY_LIST_MAX_REQUESTS = 92,
  H_SETTINGS_DENY_LIST_MAX_FAILURES = 93,
  H_SETTINGS_DENY_LIST_MAX_AUTHENTICATION_FAILURES = 94,
  H_SETTINGS_DENY_LIST_MAX_DEVICE_FAILURES = 95,
  H_SETTINGS_DENY_LIST_MAX_DEVICE_OPEN_FAILURES_PERDEVICE = 96,
  H_SETTINGS_DENY_LIST_MAX_DEVICE_OPEN_FAILURES_NUM_DEVICES = 97,
  H_SETTINGS_DENY_LIST_MAX_PING = 98,
  H_SETTINGS_DENY_LIST_MAX_STATUS = 99,
  H_SETTINGS_DENY_LIST_MAX_ACTION = 100,
  H_SETTINGS_DENY_LIST_MAX_REQ_OVER_SIZE = 101,
  H_SETTINGS_RCPT_ENABLE = 102,
  H_SETTINGS_RCPT_TYPE = 103,
  H_SETTINGS_RCPT_PARAMS = 104,
  H_SETTINGS_RCPT_USE_MERCH_LANG = 105,
} h_settings_key_t;

// Loads the file at `path`, unloading earlier settings first. False for an empty path or a file
// that cannot be read or parsed; the settings are then unloaded.
bool h_settings_init(const char* path);
// Unloads everything; afterwards no key has a value.
void h_settings_destroy();

// The key is in the file (an empty value counts); false for ids outside the table.
bool h_settings_has_value(h_settings_key_t id);
// The value as written in the file (quotes removed), or NULL when absent or unloaded.
const char* h_settings_get_value(h_settings_key_t id);
// The slash and dot forms of an id, or NULL for ids outside the table. Static texts.
const char* h_settings_get_key_name(h_settings_key_t id);
const char* h_settings_get_key_name_dot(h_settings_key_t id);
// The loaded file's path, or NULL when nothing is loaded.
const char* h_settings_ini_filename();

// Typed reads with the reader's default for an absent key.
// Text: the value, or `dflt` when absent.
const char* h_settings_get_str(h_settings_key_t id, const char* dflt);
// Number: `dflt` when absent; a present value that is empty or not a decimal integer reads 0.
int64_t h_settings_get_int(h_settings_key_t id, int64_t dflt);
// Truth: `dflt` when absent, else the truth test of the value.
bool h_settings_get_bool(h_settings_key_t id, bool dflt);
// The truth test of setting values: "yes", "y", "t", "true" or "1" in any case.
bool h_settings_truth(const char* value);

// Bits of the request kinds whose unsupported cards are answered with their data: 1 txnreq, 2
// cardreq, from halvani/unsupportedcard (a true value gives both).
uint32_t h_settings_unsupportedcard_req_type();

// Called by a save with a new valid payment server port, before anything else changes, so the
// payment server link can take it under its own lock. NULL removes the hook.
typedef void (*h_settings_port_fn)(uint16_t port, void* arg);
void h_settings_set_port_hook(h_settings_port_fn fn, void* arg);

// Applies the pairs of a modifyconfig request (slash or dot form; payment_server keys also under
// the old name "kelvara") and saves the file, keeping what was edited on disk since the load or the
// last save. Empty values leave keys as they are. False with the reason in `errbuf`; *write_failed
// is 1 only when the file could not be written.
bool h_settings_save_dict(const K_hash_dict_t* request, int* write_failed, char* errbuf,
                          size_t errlen);
