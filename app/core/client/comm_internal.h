#pragma once
// The client side's module state shared by its files.

#include "core/client/comm.h"
#include "kbase/event.h"

namespace h::comm {

// Hands a request to the dispatcher (h_dispatch_request, or the test's stand-in).
bool dispatch(K_event_loop_t* el, K_hash_dict_t* request, comm_state_t* comm);

// The refusal of an HTTP request whose framing cannot be read: status `comm->http_code` (400
// when 0) with "Connection: close", "Content-Length: 0" and no body, in the request's turn.
void write_http_refusal(comm_state_t* comm);

// The application's event loop given to comm_init (in-process requests run on it).
K_event_loop_t*& app_loop();

}  // namespace h::comm
