#pragma once
// CSV tables: parse delimited text into rows and cells, build tables and write them with the
// quoting they need, and turn a table into JSON.
//
// Reading: fields are separated by the delimiter; a field that starts with the quote character
// runs to the next quote that is not doubled ("" stands for one quote) and may hold delimiters
// and line breaks; a quote inside an unquoted field is text. Rows end with LF or CR LF; empty
// lines are skipped; a UTF-8 byte-order mark is dropped. With K_CSV_HEADER the first row names
// the columns and is not a data row. A row shorter than the first row is padded with empty cells;
// a longer one fails the parse. Rows and columns count from 0. Texts returned as `const char*`
// belong to the table. Not thread-safe; a table that nobody changes may be read from several
// threads.

#include <stdbool.h>
#include <stddef.h>

#include "kbase/export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct K_csv_s K_csv_t;
typedef struct K_json_node_s K_json_node_t;

// Parse flags.
enum { K_CSV_HEADER = 0x1 };  // the first row holds the column names

// Parses `len` bytes of text; `quote` 0 means fields are never quoted. NULL, with the row (1-based
// line) and reason in `errbuf`, for an unclosed quote, text after a closing quote, a row with
// more fields than the first, or a delimiter or quote that cannot work (CR, LF, or both equal).
K_EXPORT K_csv_t* K_csv_parse(const char* text, size_t len, char delim, char quote, unsigned flags,
                              char* errbuf, size_t errlen) K_NOEXCEPT;
K_EXPORT void K_csv_destroy(K_csv_t* csv) K_NOEXCEPT;  // NULL does nothing

K_EXPORT size_t K_csv_get_numrows(const K_csv_t* csv)
    K_NOEXCEPT;  // data rows (without the names row)
K_EXPORT size_t K_csv_get_numcols(const K_csv_t* csv) K_NOEXCEPT;
// The name of a column; NULL without a names row or past the last column.
K_EXPORT const char* K_csv_get_header(const K_csv_t* csv, size_t col) K_NOEXCEPT;
// The column called `name`: an exact match first, else one whose name equals it without regard
// to case and surrounding blanks; -1 when none.
K_EXPORT long K_csv_find_column(const K_csv_t* csv, const char* name) K_NOEXCEPT;
// A data cell by column name (matched as K_csv_find_column does) or by column number; NULL for
// an unknown column or a row past the end.
K_EXPORT const char* K_csv_get_cell(const K_csv_t* csv, const char* name, size_t row) K_NOEXCEPT;
K_EXPORT const char* K_csv_get_cellbynum(const K_csv_t* csv, size_t col, size_t row) K_NOEXCEPT;

// --- building and writing ---------------------------------------------------------------------

// An empty table with a names row and no columns; NULL for a delimiter or quote that cannot work.
K_EXPORT K_csv_t* K_csv_create(char delim, char quote) K_NOEXCEPT;
// Appends a column (existing rows get an empty cell); returns its number, -1 on failure.
K_EXPORT long K_csv_add_column(K_csv_t* csv, const char* name) K_NOEXCEPT;
// Appends a row of empty cells; returns its number, -1 on failure.
K_EXPORT long K_csv_add_row(K_csv_t* csv) K_NOEXCEPT;
// Sets a data cell; false for a cell outside the table, or a value that needs quoting when the
// table has no quote character.
K_EXPORT bool K_csv_set_cell(K_csv_t* csv, size_t col, size_t row, const char* value) K_NOEXCEPT;
K_EXPORT bool K_csv_set_cell_by_name(K_csv_t* csv, const char* name, size_t row,
                                     const char* value) K_NOEXCEPT;
// The table as text: the names row (when the table has one), then the data rows, each ended by
// `eol` ("\n" or "\r\n"; NULL: "\r\n"). A field is quoted when it holds the delimiter, the quote,
// CR or LF, or would otherwise read back as an empty line. Caller frees; NULL on failure.
K_EXPORT char* K_csv_write(const K_csv_t* csv, const char* eol, size_t* len) K_NOEXCEPT;

// The table as JSON: with a names row, an array of objects (one per data row, a member per
// column in column order; of repeated column names the first is used); without one, an array of
// arrays of strings. The caller owns the result.
K_EXPORT K_json_node_t* K_csv_to_json(const K_csv_t* csv) K_NOEXCEPT;

#ifdef __cplusplus
}
#endif
