#pragma once
// The composition root (core/startup/wiring.cc): the only place where the core's seams are filled.

namespace h::wiring {

// The core's own seams, by h_init (before the listeners run) and h_deinit.
void connect_core();
void disconnect_core();
// What the store's modules give the client side (peer checks, housekeeping), the registry (user
// records, the modifyconfig wake-up) and the dispatcher (ping, modifyconfig, the sysinfo reports,
// the access lists), by h_store_start before the database opens and h_store_stop after the loop.
void connect_store();
void disconnect_store();

}  // namespace h::wiring
