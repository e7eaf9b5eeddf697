#pragma once
// Names the calling thread for ps, top and the debugger (truncated to what the kernel keeps).

namespace k {
void set_thread_name(const char* name) noexcept;
}
