// The writer of each encoding, chosen by the request's.

#include "core/encode/encode.h"

// Picks the writer by comm->kind, then by whether a reply dictionary is given: with one the kvs
// writer runs and csv is ignored, without one csv and its length are passed on. A null comm or a
// kind not listed gives false and leaves out untouched.
bool comm_write_io_encoded(K_buf_t* out, const comm_state_t* comm, const K_hash_dict_t* reply,
                           const char* csv, size_t csv_len) {
  if (!comm) return false;
  switch (comm->kind) {
    case COMM_TYPE_STD:
      return reply ? comm_write_io_std_kvs(out, comm, reply)
                   : comm_write_io_std_csv(out, comm, csv, csv_len);
    case COMM_TYPE_XML:
      return reply ? comm_write_io_xml_kvs(out, comm, reply)
                   : comm_write_io_xml_csv(out, comm, csv, csv_len);
    case COMM_TYPE_JSON:
      return reply ? comm_write_io_json_kvs(out, comm, reply)
                   : comm_write_io_json_csv(out, comm, csv, csv_len);
    case COMM_TYPE_REST:
      return reply ? comm_write_io_rest_kvs(out, comm, reply)
                   : comm_write_io_rest_csv(out, comm, csv, csv_len);
    default:
      return false;
  }
}
