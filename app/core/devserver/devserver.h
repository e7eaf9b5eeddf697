#pragma once
// The device servers of the settings (plain and TLS, standalone ports among them), what happens
// when a device that connected in is opened or answers a heartbeat, and the timers that start
// the upload of stored standin transactions.
//
// Threads: the servers are started and stopped at start-up and during a configuration change,
// when no device server runs; the device callbacks run on the device library's loop. The timer
// calls may come from any lane.

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <string>

#include "core/config/settings.h"
#include "kbase/event.h"
#include "kdevices/kd_ipserver.h"

// Starts the servers of one server setting (H_SETTINGS_DEVICE_SERVER_IPSERVER to
// H_SETTINGS_DEVICE_SERVER_SSLSERVER_STANDALONE). Any other id, or an empty setting: true. The
// first failing entry ends with false and its message; the servers already started stay.
bool h_deviceserver_start_int(h_settings_key_t id, char* errbuf, size_t errlen);
// Parses a certificate or key list (`word` is "cert" or "key" in messages): per-port files into
// *per_port, the default into *dflt. False with the message.
bool h_deviceserver_split_key_or_cert(const char* text, std::map<uint64_t, std::string>* per_port,
                                      std::string* dflt, const char* word, char* errbuf,
                                      size_t errlen);
// One entry of a server setting, "<device type name>:<port>": its type and port, or false (both
// 0) when it is not one.
bool h_deviceserver_parse_server_entry(const char* entry, KD_dev_type_t* type, uint64_t* port);
void h_deviceserver_clear_standalone_ports();
bool h_is_standalone_port(uint64_t port);

// The connection limit and heartbeat slots of the settings, then the servers of the four server
// settings in order. False with the first failure's message.
bool h_deviceserver_start_all(char* errbuf, size_t errlen);
// A configuration change: the standalone ports forgotten, h_deviceserver_start_all, then every
// server that it did not start again stopped. A server whose settings are unchanged keeps its
// listener and its connected terminals.
bool h_deviceserver_restart(char* errbuf, size_t errlen);
// The application's callbacks registered with the device server.
void h_deviceserver_register_callbacks();

void h_deviceserver_device_opened(KD_ipserver_client_t* client, const char* ipaddr, int port,
                                  KD_dev_type_t type, const char* serialnum);
int h_deviceserver_device_heartbeat(int port, KD_dev_type_t type, const char* serialnum);
// An internal standalone transaction for the device when `port` is a standalone port.
void h_deviceserver_start_standalone(int port, KD_dev_type_t type, const char* serialnum);

// ---- Standin upload timers ----

// standin.upload_interval minutes in ms; 900000 when 0 or absent.
int64_t h_standin_upload_interval_ms();
// With standin enabled and no periodic timer yet: h_start_stored_upload_timer at the interval.
void h_start_standin_timer(K_event_loop_t* el);
// An immediate upload start, and the periodic timer (re)started at `ms`.
void h_start_stored_upload_timer(K_event_loop_t* el, int64_t ms);
// An immediate upload start after a transaction was stored; the first time also the periodic
// timer at min(interval, 120000).
void h_start_queued_upload_timer(K_event_loop_t* el);
// Removes the periodic timer (before its loop is destroyed) and forgets the first queued start.
void h_stop_standin_timer();
