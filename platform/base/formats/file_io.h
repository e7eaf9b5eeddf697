#pragma once
// Whole-file reads and replacing writes for the format readers and writers.

#include <string>
#include <string_view>

#include "kbase/status.h"

namespace k::formats {

// Reads the file at `path` into `out`; files above `max_bytes` fail without being read whole.
Status read_file(const char* path, size_t max_bytes, std::string* out);

// Replaces the file at `path` (or where its symbolic link points) with `bytes`: written to a
// temporary file beside it, flushed and renamed over it, so that a failed or interrupted write
// leaves the old file as it was. An existing file's permission bits (and owner, where allowed)
// carry over. When the directory may not be written but the file may, the file is overwritten
// in place.
Status replace_file(const char* path, std::string_view bytes);

}  // namespace k::formats
