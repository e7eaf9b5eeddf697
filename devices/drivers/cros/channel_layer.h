#pragma once
// "CROS_CHANNEL": the io layer under a CROS reader's messages. It runs the transport's start-up
// handshake (holding the connected event back until the link works), cuts each message into at
// most 16 acknowledged blocks, resends unacknowledged ones and hands whole messages up. All of
// it runs on the connection's lane.

#include <cstddef>

#include "kbase/io.h"
#include "kdevices/kd_enums.h"
#include "kdevices/kd_export.h"

#ifndef KD_INTERNAL
// Internal names that tests and fuzz targets reach: exported, declared in no public header.
#define KD_INTERNAL __attribute__((visibility("default")))
#endif

namespace kd::cros {

constexpr const char* kChannelLayer = "CROS_CHANNEL";

// Adds the layer for a connection of `conn`; false when it cannot be added.
KD_INTERNAL bool add_channel_layer(K_io_t* io, KD_conn_type_t conn) noexcept;
// The largest message the layer of `io` sends (16 blocks); 0 before its handshake ended or
// without the layer.
KD_INTERNAL size_t channel_message_limit(const K_io_t* io) noexcept;

}  // namespace kd::cros

extern "C" {
// Empties the buffers, queue and counters of every CROS_CHANNEL layer of `io`; the state stays.
KD_EXPORT void KD_cros_channel_layer_reset(K_io_t* io) KD_NOEXCEPT;
}
