#pragma once
// What a simulator program shares: its endpoint (TCP, or a pseudo-terminal), the line saying
// where it listens, its transcript file and its loop; and command-line values with escapes.

#include <memory>
#include <string>
#include <string_view>

#include "common/endpoint.h"
#include "common/transcript.h"
#include "kbase/status.h"

namespace devsim {

// The bytes `text` stands for: \r \n \t \\ and \xNN; a backslash before anything else stays.
std::string unescape_arg(std::string_view text);

// A simulator program's endpoint on `el`: a TCP listener on 127.0.0.1, or with `pty` a
// pseudo-terminal. `where` is the program's first line: "listening 127.0.0.1:<port>" or
// "pty <path>".
k::Status open_program_endpoint(K_event_loop_t* el, bool pty, std::unique_ptr<Endpoint>* out,
                                std::string* where);

// Writes the transcript to `path` (none when empty), prints `where`, and runs `el` until the
// program is stopped.
void run_program(K_event_loop_t* el, Transcript* transcript, const std::string& path,
                 const std::string& where);

}  // namespace devsim
