#pragma once
// Helpers shared by the exported K_io_ calls of the transports and layers.

#include <cstddef>
#include <memory>

#include "net/conn.h"

namespace k::net {

// A new connection over `t`, or NULL with a text in errbuf.
K_io_s* new_conn(std::unique_ptr<Transport> t, char* errbuf, size_t errlen);
// The lowest layer of `kind` on `io`, or null.
Layer* find_layer(const K_io_s* io, LayerKind kind);

}  // namespace k::net
