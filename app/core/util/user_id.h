#pragma once
// A user id is a random 32-bit value. The database keeps it in INT32 columns, so the one mapping
// between the two is two's complement: 0x80000000 and above are stored as negative numbers. Use
// these three everywhere (SQL binding, reading rows, cache keys, log and text comparisons).

#include <stdint.h>

#include <string>

// The INT32 column value of an id.
int32_t h_user_id_to_db(uint32_t id);
// The id of a column value as read (an INT32, possibly widened to 64 bits by the SQL layer):
// its low 32 bits.
uint32_t h_user_id_from_db(int64_t value);
// The id's text: the decimal of its column value, as a row's column reads back as text ("-1"
// for 0xFFFFFFFF). Used as the key of caches.
std::string h_user_id_to_str(uint32_t id);
// Reads that text back; also takes the unsigned decimal form (0 to 4294967295). False for
// anything else.
bool h_user_id_from_str(const char* text, uint32_t* id);
