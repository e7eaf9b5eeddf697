// The request link record and the names of the encodings.

#include "core/encode/comm_state.h"

const char* comm_type_to_str(comm_type_t kind) {
  switch (kind) {
    case COMM_TYPE_STD:
      return "STD";
    case COMM_TYPE_XML:
      return "XML";
    case COMM_TYPE_JSON:
      return "JSON";
    case COMM_TYPE_REST:
      return "ReST";
    case COMM_TYPE_FUNC:
      return "func";
    default:
      return "Unknown";
  }
}

comm_state_t* comm_state_create() { return new comm_state_s(); }

void comm_state_destroy(comm_state_t* comm) { delete comm; }
