#pragma once
// The store's modules in the process: start-up and shutdown of the history records, the access
// lists, the key stores, the database and the deny list, and their calls plugged into the client
// side (peer hooks, housekeeping timers), the transaction registry (access records, the
// modifyconfig wake-up) and the dispatcher (ping, modifyconfig, the sysinfo reports, the access
// lists of the system actions).

#include <stddef.h>

// Called once the core's own hooks are installed (h_init) and the client side is set up
// (comm_init), before the event loop runs. The key stores exist before the database opens, so
// its first clean-up finds them. False with the database's reason; h_store_stop still cleans
// up then.
bool h_store_start(char* errbuf, size_t errlen);
// After the event loop has ended: the database's jobs end before the key stores go. Safe for
// modules that never started.
void h_store_stop();

// The hook installation alone (h_store_start does it): the client side's peer hooks and
// housekeeping services, the registry's hooks, the dispatcher's machines, reports and access
// lists.
void h_store_modules_install();
void h_store_modules_uninstall();
