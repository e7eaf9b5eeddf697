#pragma once
// The passthrough action: the client's request goes to the payment server almost unchanged and
// the server's reply (its pairs, or its CSV report) comes back as the result.

#include "kbase/state_machine.h"

// "Passthrough": copy the request, send it, take the reply, then the standin passthrough step.
K_state_machine_t* h_create_state_machine_passthrough();
