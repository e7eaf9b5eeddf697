#pragma once
// The client side's module state shared by its files.

#include "core/client/comm.h"
#include "kbase/event.h"

namespace h::comm {

// Hands a request to the dispatcher (h_dispatch_request, or the test's stand-in).
bool dispatch(K_event_loop_t* el, K_hash_dict_t* request, comm_state_t* comm);

// The application's event loop given to comm_init (in-process requests run on it).
K_event_loop_t*& app_loop();

}  // namespace h::comm
