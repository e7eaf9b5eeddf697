#pragma once
// Marks the functions that libkdevices exports; the library builds with hidden visibility.

#define KD_EXPORT __attribute__((visibility("default")))

#ifndef KD_NOEXCEPT
#ifdef __cplusplus
#define KD_NOEXCEPT noexcept
#else
#define KD_NOEXCEPT
#endif
#endif
