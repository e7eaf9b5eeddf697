#pragma once
// Marks the functions that libkelvara exports; everything else in the library is hidden.

#include "kbase/export.h"

#define LK_EXPORT __attribute__((visibility("default")))

// Exported C functions are noexcept when seen from C++.
#define LK_NOEXCEPT K_NOEXCEPT
