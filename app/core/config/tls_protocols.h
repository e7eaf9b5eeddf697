#pragma once
// The TLS protocol sets of the protocols settings.

#include <stddef.h>

#include "core/config/settings.h"

// The TLS protocol set (K_tls_protocol_e bits) of the value of a protocols setting: words
// separated by blanks or commas ("tlsv1", "tlsv1.1", "tlsv1.2", "tlsv1.3"), a word ending in '+'
// meaning that version and every later one. An empty value means "tlsv1.2 tlsv1.3" for
// halvani.ssl_protocols and "tlsv1.2+" for any other setting. -1 with "Unknown TLS protocols
// configured: '<value>'" in `errbuf` for a word it does not know or a value naming none.
int h_get_ssl_protocols(h_settings_key_t setting_id, char* errbuf, size_t errlen);
