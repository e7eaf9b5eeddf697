#pragma once
// K_tar_t: a reader of USTAR archives, keeping each record's path, type flag, permissions and
// data.

#include <stddef.h>
#include <stdint.h>

#include "kdevices/kd_export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct K_tar_s K_tar_t;

// Owner names and rights of a record. Rights: 4 read, 2 write, 1 execute.
typedef struct K_tar_perms_s {
  char user[33];   // empty when the header names none
  char group[33];  // empty when the header names none
  unsigned user_rights;
  unsigned group_rights;
  unsigned other_rights;
} K_tar_perms_t;

// Results of reading.
enum {
  K_TAR_RECORD = 0,      // one record read and appended
  K_TAR_NEED_MORE = 1,   // the data ends inside a header or a record's data
  K_TAR_END = 2,         // the end-of-archive block
  K_TAR_INVALID = 3,     // bad arguments
  K_TAR_BAD_RECORD = 4,  // a header with a wrong checksum or size, or an absolute or ".." path
};

KD_EXPORT K_tar_t* K_tar_create(void) KD_NOEXCEPT;
KD_EXPORT void K_tar_destroy(K_tar_t* tar) KD_NOEXCEPT;  // NULL does nothing

// Reads one record from `data` of *inout_len bytes. On K_TAR_RECORD and K_TAR_END *inout_len is
// set to the bytes used (header and padded data); on the other results to 0.
KD_EXPORT int K_tar_load_record(K_tar_t* tar, const void* data, size_t* inout_len) KD_NOEXCEPT;
// Reads records until one call answers other than K_TAR_RECORD, and returns that answer.
KD_EXPORT int K_tar_load_all_records(K_tar_t* tar, const void* data, size_t len) KD_NOEXCEPT;

KD_EXPORT size_t K_tar_num_records(const K_tar_t* tar) KD_NOEXCEPT;
// The type flag byte as stored ('0' or '7' a regular file, '5' a directory, ...); 0 when absent.
KD_EXPORT char K_tar_get_record_type(const K_tar_t* tar, size_t index) KD_NOEXCEPT;
// The path (prefix "/" name); NULL when absent. Owned by the reader.
KD_EXPORT const char* K_tar_get_record_name(const K_tar_t* tar, size_t index) KD_NOEXCEPT;
// The data (owned by the reader) and its size; NULL when absent or empty.
KD_EXPORT const uint8_t* K_tar_get_record_data(const K_tar_t* tar, size_t index,
                                               size_t* out_len) KD_NOEXCEPT;
KD_EXPORT const K_tar_perms_t* K_tar_get_record_perms(const K_tar_t* tar,
                                                      size_t index) KD_NOEXCEPT;

#ifdef __cplusplus
}
#endif
