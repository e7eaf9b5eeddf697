#pragma once
// Marks the functions and classes that a platform library exports; everything else is hidden.
#define K_EXPORT __attribute__((visibility("default")))

// Exported C functions are noexcept when seen from C++ (their definitions are noexcept too).
#ifdef __cplusplus
#define K_NOEXCEPT noexcept
#else
#define K_NOEXCEPT
#endif
