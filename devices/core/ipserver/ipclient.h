#pragma once
// The device framework's side of IPCLIENT connections: the connection step of the open
// sequence and of the reconnect after a reboot, and releasing the connection. A record the IP
// device server made (server_side) uses the connection it was handed; any other borrows the
// connection of the device whose serial number is its location from the server.

#include <cstdint>

#include "core/dev/device.h"

namespace kd {

// The connection step of an IPCLIENT device when its open_timer fires (open `seq`): the
// connection is set up and the "connected" handling queued, or the open waits for the server
// to free the device's connection, or it fails through the completion ("Client not connected").
void ipclient_open_step(KD_dev_t* dev, K_event_loop_t* el, uint64_t seq);

// Drops an IPCLIENT device's connection; io_lock held. A server_side record only lets go of it
// (the server owns it); any other hands it back to the server, to keep or, with `close`, to
// close.
void ipclient_release(KD_dev_t* dev, bool close);

}  // namespace kd
