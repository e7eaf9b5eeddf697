#pragma once
// Marks the functions and classes that a platform library exports; everything else is hidden.
#define K_EXPORT __attribute__((visibility("default")))
