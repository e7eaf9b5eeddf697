#pragma once
// The text form of dictionaries kept in the database (payment server replies, merchant data,
// load configurations, password records). Texts returned as char* are malloc'd.

#include "kbase/hash_dict.h"

// The pairs of `dict` in insertion order as key=value separated by ';'. A key or value holding
// ';', '=', '"', '\' or blanks at either end is quoted with '"', with '"' and '\' escaped by '\'.
// NULL for a NULL dictionary.
char* h_dict_serialize(const K_hash_dict_t* dict);
// The reverse, into a new dictionary whose keys match without regard to case (a key given twice
// keeps the later value). Blanks around unquoted keys and values are dropped; empty pairs are
// skipped. NULL when the text does not parse (a pair without '=', an empty key, an unterminated
// quote, text after a closing quote). NULL or empty text gives an empty dictionary.
K_hash_dict_t* h_dict_deserialize(const char* text);
