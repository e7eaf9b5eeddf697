#pragma once
// The request encodings and their replies: STX key=value frames sent straight over the client
// connection, XML and JSON documents posted over HTTP, and REST requests (the routes are
// core/rest/rest.h). Every parser turns one request into pairs added to a flat request
// dictionary (create it with K_hash_dict_create_request: keys match without regard to case, the
// later value wins), fills the request's comm_state_t with its encoding, identifier and root
// word, and answers COMM_PARSE_COMPLETE, COMM_PARSE_INCOMPLETE (STX only) or COMM_PARSE_ERROR
// with the reason in `errbuf` (NULL or 0 length drops it). Every writer appends one whole reply
// to a buffer, in the request's encoding, with the pairs in the reply dictionary's order.
// No global state: any thread may parse and write, each with its own objects.

#include <stddef.h>
#include <stdint.h>

#include "core/encode/comm_state.h"
#include "kbase/buf.h"
#include "kbase/hash_dict.h"

typedef struct K_xml_doc_s K_xml_doc_t;
typedef struct K_json_node_s K_json_node_t;
typedef struct K_http_msg_s K_http_msg_t;
typedef struct K_http_reader_s K_http_reader_t;

enum { COMM_PARSE_INCOMPLETE = 0, COMM_PARSE_COMPLETE = 1, COMM_PARSE_ERROR = 3 };

// --- STX: STX identifier FS key=value lines ETX -------------------------------------------------

// Reads one frame from the front of `parser` (the connection's unread bytes). Complete or error:
// the frame's bytes are dropped from `parser` (bytes before an STX are dropped up to the next
// byte that can begin a request, comm_stray_bytes, as one "Missing STX"; a frame cut short by
// the next STX is dropped up to it, "Missing ETX"; a frame without FS, "Missing FS"), so the
// bytes after it can be read at once. Incomplete: nothing is dropped.
// Complete: `comm->id` is the identifier; a body that begins with "PING" (any case) is the request
// h_action=ping, any other body is read as key=value lines (kbase/stx.h). Sets `comm->kind` STD.
int comm_parse_std(K_buf_t* parser, K_hash_dict_t* request, comm_state_t* comm, char* errbuf,
                   size_t errlen);

// --- XML and JSON documents ----------------------------------------------------------------------

// A parsed XML document with root "PaymentTrans" or "KelvaraTrans" (names without regard to
// case) holding exactly one "Trans" element with a non-empty "identifier" attribute; each child
// element of "Trans" whose only content is text is one pair (trimmed text). Sets `comm->kind`
// XML, `comm->root` and `comm->id`.
int comm_parse_xml(K_xml_doc_t* document, K_hash_dict_t* request, comm_state_t* comm, char* errbuf,
                   size_t errlen);
// A parsed JSON document {"PaymentTrans" or "KelvaraTrans" (any case): {identifier: {pairs}}}.
// Values that are not strings are read as text: numbers as written, true/false, null as "",
// objects and arrays as their JSON text. Sets `comm->kind` JSON, `comm->root` and `comm->id`.
int comm_parse_json(K_json_node_t* document, K_hash_dict_t* request, comm_state_t* comm,
                    char* errbuf, size_t errlen);

// --- REST ----------------------------------------------------------------------------------------

// An HTTP request under the REST prefix: routed by rg_rest_parse_request (core/rest/rest.h).
// Sets `comm->kind` ReST, `comm->http_code` (the HTTP status of the outcome) and `comm->text`
// ("METHOD -> 'path'", with ": message" on error). On success the signing headers become
// h_req_sequence, h_req_timestamp and h_req_hmacsha256, every other "X-auth-" pair is removed, a
// non-empty User-Agent becomes h_user_agent, and the pairs are added to `request`.
int comm_parse_rest(const K_http_msg_t* http_request, K_hash_dict_t* request, comm_state_t* comm,
                    char* errbuf, size_t errlen);
// The same; an empty *request (a request dictionary) may be destroyed and replaced by the
// dictionary of the parsed pairs.
int comm_parse_rest_into(const K_http_msg_t* http_request, K_hash_dict_t** request,
                         comm_state_t* comm, char* errbuf, size_t errlen);

// --- the reader's side: a connection's bytes
// ------------------------------------------------------

// What was wrong with a request that comm_read_request refused.
enum {
  COMM_FAULT_NONE = 0,
  // A whole request refused for what it holds: answered in its encoding (`comm->kind`).
  COMM_FAULT_CONTENT = 1,
  // Bytes that cannot begin a request ("Missing STX"): the whole run up to the next byte that
  // can (comm_stray_bytes) is dropped as one.
  COMM_FAULT_STRAY = 2,
  // An STX frame cut short by the next STX or without FS: its bytes are dropped.
  COMM_FAULT_FRAME = 3,
  // An HTTP request whose framing cannot be read (ambiguous or invalid lengths, a header
  // section over the limit, bad chunks): `comm->http_code` is 431 for headers too large, else
  // 400. Nothing after it can be told apart from its body.
  COMM_FAULT_HTTP_FRAMING = 4,
  // An HTTP request left unanswered: a method other than POST outside the REST prefix, or a
  // POST without a body or with blanks only (`comm->kind` UNKNOWN).
  COMM_FAULT_HTTP_UNANSWERED = 5,
};

// Takes the next request out of `parser`, the bytes of a client connection not yet consumed,
// with an HTTP request being read across calls in *http (made here; the caller frees what is
// left) of which *http_bytes are held there. Empty lines before a request are dropped. An STX
// frame goes to comm_parse_std; an HTTP request (it begins with a method name) is an OPTIONS
// pre-flight (ReST, http_code 204, h_action=staticresponse), a REST request (comm_parse_rest),
// or a POST whose body is an XML or JSON document; `comm->http_close` says whether the client
// asked to close after it. INCOMPLETE: no whole request yet. COMPLETE: the pairs are in
// *request (a request dictionary, which may be replaced by another). ERROR: the reason in
// `errbuf` ("" for a request without pairs) and the kind of fault in *fault (NULL allowed). The
// bytes of the request are dropped from `parser` either way.
int comm_read_request(K_buf_t* parser, K_http_reader_t** http, size_t* http_bytes,
                      K_hash_dict_t** request, comm_state_t* comm, int* fault, char* errbuf,
                      size_t errlen);

// The number of bytes at the front of `bytes` that cannot begin a request: those before the
// first STX, the first HTTP method name (any case), or a tail that may still grow into one.
size_t comm_stray_bytes(const uint8_t* bytes, size_t n);
// Whether `bytes` begin with an STX or a whole HTTP method name (any case).
bool comm_request_begins(const uint8_t* bytes, size_t n);

// --- writers -------------------------------------------------------------------------------------
// Each pair writes the reply dictionary or a CSV report (`csv`, `csv_len` bytes). False, with
// nothing appended, for NULL arguments or a reply that cannot be encoded.

// STX, the request's identifier, FS, the pairs as key=value lines (or the CSV text), ETX.
bool comm_write_io_std_kvs(K_buf_t* out, const comm_state_t* comm, const K_hash_dict_t* reply);
bool comm_write_io_std_csv(K_buf_t* out, const comm_state_t* comm, const char* csv, size_t csv_len);
// An HTTP 200 response, application/xml: <rootResp><DataTransferStatus code="SUCCESS"/>
// <Resp identifier="id">one element per pair, or code SUCCESS and DataBlock</Resp></rootResp>.
bool comm_write_io_xml_kvs(K_buf_t* out, const comm_state_t* comm, const K_hash_dict_t* reply);
bool comm_write_io_xml_csv(K_buf_t* out, const comm_state_t* comm, const char* csv, size_t csv_len);
// An HTTP 200 response, application/json: {"rootResp": {"DataTransferStatus": {"code":
// "SUCCESS"}, "id" (or "1"): {pairs, or "code": "SUCCESS" and "DataBlock"}}}.
bool comm_write_io_json_kvs(K_buf_t* out, const comm_state_t* comm, const K_hash_dict_t* reply);
bool comm_write_io_json_csv(K_buf_t* out, const comm_state_t* comm, const char* csv,
                            size_t csv_len);
// `comm->http_code` 204: the CORS pre-flight answer (200, text/plain, no body, the four
// Access-Control headers). Otherwise a JSON object of the pairs (h_user_agent is left out and
// turns into "Access-Control-Allow-Origin: *"), or {"code": "SUCCESS", "report": the CSV as a
// JSON table}, with status `comm->http_code` (400 when 0); 401 adds WWW-Authenticate.
bool comm_write_io_rest_kvs(K_buf_t* out, const comm_state_t* comm, const K_hash_dict_t* reply);
bool comm_write_io_rest_csv(K_buf_t* out, const comm_state_t* comm, const char* csv,
                            size_t csv_len);

// The writer of `comm->kind` (STD, XML, JSON or ReST): the dictionary when `reply` is given,
// else the CSV text. False for other kinds (nothing can be written for them).
bool comm_write_io_encoded(K_buf_t* out, const comm_state_t* comm, const K_hash_dict_t* reply,
                           const char* csv, size_t csv_len);
