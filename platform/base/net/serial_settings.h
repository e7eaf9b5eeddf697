#pragma once
// The termios settings of a serial port, apart from the port, so that they can be checked
// where no port keeps all of them (a pseudo-terminal forces 8 data bits and no parity).

#include <termios.h>

#include "kbase/export.h"
#include "kbase/status.h"

namespace k::net::serial {

// Turns `t` (as read from the port) into raw settings with `baud`, `flow`, `mode` and `flags`
// (K_io_serial_open's values); an error for values that have no meaning.
K_EXPORT Status make_termios(unsigned baud, int flow, unsigned mode, unsigned flags, termios* t);

}  // namespace k::net::serial
