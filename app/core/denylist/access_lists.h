#pragma once
// The access lists of the system actions: deny_list.unauthenticated_allowlist admits peers to
// the system actions, deny_list.master_command_allowlist to the master-command actions
// (modifyconfig, ipclientlist, sysinfo).
//
// Loaded at start-up and reloaded by a modifyconfig; any thread may ask meanwhile (a leaf lock
// guards the swap; each thread keeps its own copies of the lists until they change).

#include <stdbool.h>


// Creates and loads both lists from the settings (again, replacing earlier ones).
void h_access_lists_init();
void h_access_lists_deinit();
// Whether the peer address `addr` (the relayed client behind a PROXY header, as the client
// connection's record holds it) is on the master-command list (master) or the unauthenticated
// list. False before init.
bool h_access_addr_allowlisted(const char* addr, bool master);
