#pragma once
// BER-TLV data as EMV uses it (tags of one to three bytes, lengths of one to four bytes), held
// as hexadecimal text in tag sets or built as bytes in K_buf_t buffers.
//
// A tag set is a K_hash_dict_t made by this library: keys are tags in upper-case hex ("9F02"),
// matched without regard to case; entries keep the order of the input. A tag that occurs more
// than once keeps every occurrence as another value of the same key (K_hash_dict_get_count and
// K_hash_dict_get_nth reach them; the lookups below give the first). A constructed tag (bit 0x20
// of its first byte) keeps its whole value, and the TLVs inside it are entries of the set too;
// the encoders write those inner entries only inside their template, never twice. Free a set
// with K_hash_dict_destroy. Use K_tlv_merge, not K_hash_dict_merge, to merge two sets.
// Not thread-safe; every call returns failures through its result, never by throwing.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kbase/buf.h"
#include "kbase/export.h"
#include "kbase/hash_dict.h"
#include "kbase/parser.h"

#ifdef __cplusplus
#define K_TLV_NOEXCEPT noexcept
extern "C" {
#else
#define K_TLV_NOEXCEPT
#endif

// Bytes that hold any tag as hex text with its terminating NUL (K_tlv_parser_read_tag).
#define K_TLV_TAG_TEXT_SIZE 17

typedef enum {
  K_TLV_TAG_INVALID = 0,  // not the hex text of one BER tag of one to three bytes
  K_TLV_TAG_PRIMITIVE = 1,
  K_TLV_TAG_CONSTRUCTED = 2,  // its value is itself a list of TLVs
} K_tlv_tag_type_t;

// --- Parsing hex text into a tag set --------------------------------------------------------

// Tag set of the BER-TLV hex text `hex` (either case): each tag to its value as upper-case hex.
// 00 bytes between TLVs and FF bytes that fill the data to its end are padding. An empty text
// gives an empty set. NULL with a message in `errbuf` (NUL-terminated, truncated; NULL allowed)
// when the text is not valid TLV. A constructed value that is not itself valid TLV is kept as it
// is, without inner entries.
K_EXPORT K_hash_dict_t* K_tlv_parse_tlv(const char* hex, char* errbuf,
                                        size_t errlen) K_TLV_NOEXCEPT;

// The same parse with the values as text, for readers of card data: alphanumeric tags (50, 5F20,
// 5F2D, 9F12, ...) as their characters, tags 57 and 9F6B as track 2 text with '=' between
// account and expiry and no trailing F pad, compressed numeric tags (5A, ...) without their F
// pad, every other tag as upper-case hex. Such a set is for reading: the encoders and the length
// and number lookups expect the hex form.
K_EXPORT K_hash_dict_t* K_tlv_parse_tlv_text(const char* hex, char* errbuf,
                                             size_t errlen) K_TLV_NOEXCEPT;

// An empty tag set.
K_EXPORT K_hash_dict_t* K_tlv_create_empty(void) K_TLV_NOEXCEPT;

// --- Lookups --------------------------------------------------------------------------------

// The (first) value of `tag`, owned by the set and valid until the tag changes; NULL when absent.
K_EXPORT const char* K_tlv_tag_get_data_raw(const K_hash_dict_t* set,
                                            const char* tag) K_TLV_NOEXCEPT;
// Copies the value of `tag` with its NUL into `buf`. False, with `buf` emptied, when the tag is
// absent or its value does not fit in `size` bytes.
K_EXPORT bool K_tlv_tag_get_data(const K_hash_dict_t* set, const char* tag, char* buf,
                                 size_t size) K_TLV_NOEXCEPT;
// The number of value bytes of `tag` (hex form); -1 when absent.
K_EXPORT long K_tlv_tag_get_data_length(const K_hash_dict_t* set, const char* tag) K_TLV_NOEXCEPT;
// The value of `tag` as a number: decimal digits for tags of numeric format (9F02, 9A, 9F39,
// ...), otherwise the bytes as an unsigned big-endian integer. False when the tag is absent or
// empty, a numeric value holds a non-digit, or the number needs more than 64 bits.
K_EXPORT bool K_tlv_tag_get_data_numeric(const K_hash_dict_t* set, const char* tag,
                                         uint64_t* out) K_TLV_NOEXCEPT;
// Whether the hex text `tag` is a valid tag, and of which kind.
K_EXPORT K_tlv_tag_type_t K_tlv_tag_type(const char* tag) K_TLV_NOEXCEPT;
// The name of a data element the library knows ("Amount, Authorised (Numeric)" for 9F02);
// NULL for any other tag. The text is static.
K_EXPORT const char* K_tlv_tag_name(const char* tag) K_TLV_NOEXCEPT;

// --- Edits ----------------------------------------------------------------------------------
// Each insert adds the tag or replaces every value it had. Replacing a constructed value also
// drops the old value's inner entries; a new constructed value brings its own. An inner entry
// is a view: editing or removing it leaves its template as it was.

// The value given as hex text (either case; empty allowed). False with a message for a bad tag
// or a value that is not hex.
K_EXPORT bool K_tlv_tag_insert_binary(K_hash_dict_t* set, const char* tag, const char* hex,
                                      char* errbuf, size_t errlen) K_TLV_NOEXCEPT;
// The value given as plain text, stored as the hex of its characters.
K_EXPORT bool K_tlv_tag_insert_ascii(K_hash_dict_t* set, const char* tag, const char* text,
                                     char* errbuf, size_t errlen) K_TLV_NOEXCEPT;
// The value given as decimal digits, stored as compressed numeric (an odd count gets an F pad).
K_EXPORT bool K_tlv_tag_insert_cnumber(K_hash_dict_t* set, const char* tag, const char* digits,
                                       char* errbuf, size_t errlen) K_TLV_NOEXCEPT;
// Removes `tag` with every value (and the inner entries of its constructed values); false when
// it was absent.
K_EXPORT bool K_tlv_tag_remove(K_hash_dict_t* set, const char* tag) K_TLV_NOEXCEPT;
// Merges `newer` into `older`: a tag of `newer` replaces every value it had in `older`, other
// tags of `older` stay. False for NULL arguments.
K_EXPORT bool K_tlv_merge(K_hash_dict_t* older, const K_hash_dict_t* newer) K_TLV_NOEXCEPT;

// --- Encoding a tag set as hex text ---------------------------------------------------------

// BER-TLV hex text (upper case) of every tag of the set in the set's order; a new string the
// caller frees with free(). `flags` must be 0. NULL with a message when an entry is not a valid
// tag with a hex value.
K_EXPORT char* K_tlv_output_tlv(unsigned flags, const K_hash_dict_t* set, char* errbuf,
                                size_t errlen) K_TLV_NOEXCEPT;
// The same for the tags a pattern names, in the pattern's order: tags joined by '|'; "TAG"
// writes the tag's first value, "TAG!" every value ("71!|72!": all 71 templates, then all 72
// templates). Absent tags are left out, so the result may be empty. NULL with a message for a
// bad pattern or entry.
K_EXPORT char* K_tlv_output_tlv_pattern(unsigned flags, const K_hash_dict_t* set,
                                        const char* pattern, char* errbuf,
                                        size_t errlen) K_TLV_NOEXCEPT;
// Appends the hex text that K_tlv_output_tlv gives to `out`; false (nothing appended) on failure.
K_EXPORT bool K_tlv_dump_tags_hex(const K_hash_dict_t* set, K_buf_t* out) K_TLV_NOEXCEPT;

// --- Describing a tag set for log lines -----------------------------------------------------

// Appends one line per entry, "TAG(name)=HEX" ("TAG=HEX" for a tag without a name), joined by
// '\n' with none after the last. Card numbers, track data, expiry, cardholder names and PIN data
// (5A, 56, 57, 9F6B, 5F20, 9F0B, 5F24, 9F1F, 9F20, 99) appear as "TAG(name)=len=N" with N the
// byte count, and so does a constructed value that holds one of them or cannot be read.
K_EXPORT bool K_tlv_describe(const K_hash_dict_t* set, K_buf_t* out) K_TLV_NOEXCEPT;

// --- Building BER-TLV bytes into a buffer ---------------------------------------------------
// Each appends one TLV: the tag (hex text) as bytes, the shortest BER length and the value.
// False, with nothing appended, for a bad tag, a bad value or a value over 16 MiB - 1.

K_EXPORT bool K_tlv_add(K_buf_t* b, const char* tag, const void* value, size_t len) K_TLV_NOEXCEPT;
// The value given as hex text, written decoded.
K_EXPORT bool K_tlv_add_hex(K_buf_t* b, const char* tag, const char* hex) K_TLV_NOEXCEPT;
// A one-byte value.
K_EXPORT bool K_tlv_add_byte(K_buf_t* b, const char* tag, uint8_t byte) K_TLV_NOEXCEPT;
// The value is every byte of `other`, which this call destroys in every case.
K_EXPORT bool K_tlv_add_buf_merge(K_buf_t* b, const char* tag, K_buf_t* other) K_TLV_NOEXCEPT;
// Replaces the content of `b` by one TLV of `tag` (primitive or constructed) whose value is
// that content.
K_EXPORT bool K_tlv_wrap_buf(K_buf_t* b, const char* tag) K_TLV_NOEXCEPT;

// --- Reading BER-TLV bytes from a cursor ----------------------------------------------------

// Reads the next TLV at `p`: its tag as upper-case hex text into `tag` (`tag_size` bytes;
// K_TLV_TAG_TEXT_SIZE hold any tag) and, when `value` is not NULL, a new cursor over its value
// into *value (the caller destroys it; it reads `p`'s bytes, which must outlive it). Moves `p`
// past the TLV and the padding before it. False at the end of the data (`p` then has nothing
// left) and for a TLV that cannot be read or a tag that does not fit (`p` then stays where it
// was, so K_parser_remaining(p) > 0 tells this case from the end).
K_EXPORT bool K_tlv_parser_read_tag(K_parser_t* p, char* tag, size_t tag_size,
                                    K_parser_t** value) K_TLV_NOEXCEPT;

#ifdef __cplusplus
}
#endif
