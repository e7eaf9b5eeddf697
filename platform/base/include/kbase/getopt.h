#pragma once
// A command-line option parser: options with a long name and an optional one-letter name, a
// callback for each, a callback for the other arguments, and a help text listing the options in
// the order they were added.
//
// Accepted forms: --name=value, --name value, -n value, -nvalue, and clustered one-letter flags
// (-ab, or -abvalue when b takes a value). "--" ends the options: every later argument is a
// non-option. "-" alone is a non-option. Long names must be typed whole.

#include <stdbool.h>
#include <stddef.h>

#include "kbase/export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct K_getopt_s K_getopt_t;

// Callbacks get the option's long name, whichever form was typed, and the argument given when
// the option was added. Returning false refuses the value and fails the parse.
typedef bool (*K_getopt_string_cb)(const char* name, const char* value, void* arg);
typedef bool (*K_getopt_boolean_cb)(const char* name, void* arg);
// Called for each non-option argument in order; false fails the parse.
typedef bool (*K_getopt_nonopt_cb)(const char* value, void* arg);

// A parser; `nonopt` may be NULL, and then any non-option argument fails the parse.
K_EXPORT K_getopt_t* K_getopt_create(K_getopt_nonopt_cb nonopt, void* arg) K_NOEXCEPT;
K_EXPORT void K_getopt_destroy(K_getopt_t* g) K_NOEXCEPT;  // NULL does nothing

// Adds an option that takes a value (string) or none (boolean). `short_name` is 0 for none.
// False for a NULL or empty name, a name starting with '-' or holding '=', a short name that is
// not a letter or digit, a name or short name already added, or a NULL callback.
K_EXPORT bool K_getopt_addstring(K_getopt_t* g, const char* name, char short_name, const char* help,
                                 K_getopt_string_cb cb, void* arg) K_NOEXCEPT;
K_EXPORT bool K_getopt_addboolean(K_getopt_t* g, const char* name, char short_name,
                                  const char* help, K_getopt_boolean_cb cb, void* arg) K_NOEXCEPT;

// Parses argv[1] to argv[argc - 1] (argv[0] is the program), calling back in argument order.
// Stops at the first problem and returns false with its text in `errbuf`: an unknown option, a
// missing value, a value given to a boolean, or an argument that a callback refused.
K_EXPORT bool K_getopt_parse(K_getopt_t* g, int argc, char** argv, char* errbuf,
                             size_t errlen) K_NOEXCEPT;

// The help text, one line per option in the order added; malloc'ed, the caller frees it.
K_EXPORT char* K_getopt_help(const K_getopt_t* g) K_NOEXCEPT;

#ifdef __cplusplus
}
#endif
