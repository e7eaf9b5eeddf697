#pragma once
// "Stored Keys - Pull" (six states): pulls the user's standin public key from the payment server
// when the one in `stored_keys` is due (always for deviceload), for requests that could need it.
// A server that is down while the key is due fails a request that could end in standin with
// TRY_AGAIN; any other failure to get a key is logged and the request goes on.

#include "kbase/state_machine.h"

K_state_machine_t* h_create_state_machine_stored_keys_pull();
