#pragma once
// Allow lists: IPv4 and IPv6 networks (address and mask) read from a setting. They exempt peers
// from the deny list, name the health checkers, and admit peers to the system actions.
//
// A list is filled at start-up (or while no request runs) and only read afterwards, so reads
// need no lock.

#include <stdbool.h>

#include "core/settings.h"

typedef struct h_whitelist_s h_whitelist_t;

// The networks of a setting when it is absent.
inline constexpr char H_WHITELIST_DEFAULT[] =
    "127.0.0.0/8,192.168.0.0/16,10.0.0.0/8,172.16.0.0/12,::1/128,fc00::/7";

// A new empty list; the caller destroys it. NULL destroys nothing.
h_whitelist_t* h_whitelist_create();
void h_whitelist_destroy(h_whitelist_t* list);
// Adds the comma-separated entries of setting `id` ("address", "address/prefix length" or
// "address/mask address"); an absent setting gives the private networks of
// H_WHITELIST_DEFAULT, a present empty one nothing. Entries that cannot be read are logged and
// skipped; a mask that cannot be read leaves its entry an exact address.
void h_load_whitelist(h_whitelist_t* list, h_settings_key_t id);
// The same from a text instead of a setting (`name` names it in log lines).
void h_load_whitelist_text(h_whitelist_t* list, const char* text, const char* name);
// True when `address` (IPv4 or IPv6 text) is in one of the list's networks of its own family.
// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) is IPv4, in addresses and in entries alike
// (an entry such as ::ffff:10.0.0.0/104 is 10.0.0.0/8).
bool h_is_ipaddr_whitelisted(const h_whitelist_t* list, const char* address);
