#pragma once
// The access lists of the system actions: deny_list.unauthenticated_allowlist admits peers to
// the system actions, deny_list.master_command_allowlist to the master-command actions
// (modifyconfig, ipclientlist, sysinfo).
//
// Loaded at start-up and reloaded by a modifyconfig; any thread may ask meanwhile (a leaf lock
// guards the swap; each thread keeps its own copies of the lists until they change).

#include <stdbool.h>

#include "kbase/io.h"

// Creates and loads both lists from the settings (again, replacing earlier ones).
void h_access_lists_init();
void h_access_lists_deinit();
// Whether the peer of `io` (the relayed client behind a PROXY header) is on the master-command
// list (master) or the unauthenticated list. False before init. For the requests of `io`: the
// calling thread keeps its address for the next ones.
bool h_access_allowlisted(K_io_t* io, bool master);
// The same for an address text.
bool h_access_addr_allowlisted(const char* addr, bool master);
