// The connection reader's side of the encodings: what kind of fault a refused request is (it
// decides whether the reader answers, skips or closes), where a run of stray bytes ends, and
// when an HTTP client asks to close.

#include <gtest/gtest.h>

#include <string>

#include "core/encode/encode.h"
#include "encode_testing.h"
#include "kbase/http.h"

namespace {

using enc_test::Buf;

// A small request that parses without fault, for cases where the HTTP part is what matters.
const std::string kJson = "{\"PaymentTrans\":{\"J\":{\"h_action\":\"ping\"}}}";

// Each line given in `headers` must end with its own CR LF, since the Content-Length line is added
// right behind it.
std::string post(const std::string& body, const std::string& headers = "",
                 const std::string& version = "HTTP/1.1") {
  return "POST / " + version + "\r\nHost: x\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// `left` is what remains in the connection's buffer after the call, which is where the next read
// would begin.
struct Read {
  int rc;
  int fault;
  comm_state_t comm;
  std::string left;
};

// One call of the reader on `bytes`, as a connection's first read.
void read_one(const std::string& bytes, Read* out) {
  Buf parser = enc_test::buf_of(bytes);
  K_http_reader_t* http = nullptr;
  size_t http_bytes = 0;
  // The reader is given the address of this pointer and of `http`, so both are released through
  // the same variables after the call, whatever they then hold.
  K_hash_dict_t* request = K_hash_dict_create_request();
  char err[256] = "";
  out->rc = comm_read_request(parser.get(), &http, &http_bytes, &request, &out->comm, &out->fault,
                              err, sizeof err);
  out->left = enc_test::text_of(parser.get());
  K_hash_dict_destroy(request);
  K_http_reader_destroy(http);
}

// A fault may use up more or less of the input. "garbage!" is dropped and the good frame behind it
// stays whole. In the frame cut short, a second \x02 comes before any \x03, so the first frame is
// given up and the second is left to be read.
TEST(ReadRequest, FaultsTellAnswerSkipOrClose) {
  const struct {
    const char* name;
    std::string bytes;
    int rc;
    int fault;
    int kind;
    int http_code;
    // Only the beginning of what is left is compared, so "" in this column makes no claim about
    // the buffer.
    std::string left;
  } cases[] = {
      {"good frame", "\x02T\x1ck=v\x03", COMM_PARSE_COMPLETE, COMM_FAULT_NONE, COMM_TYPE_STD, 0,
       ""},
      {"empty lines before a frame are dropped", "\r\n\r\n\x02T\x1ck=v\x03", COMM_PARSE_COMPLETE,
       COMM_FAULT_NONE, COMM_TYPE_STD, 0, ""},
      {"frame without pairs", "\x02T\x1cnothing\x03", COMM_PARSE_ERROR, COMM_FAULT_CONTENT,
       COMM_TYPE_STD, 0, ""},
      {"stray bytes", "garbage!\x02T\x1ck=v\x03", COMM_PARSE_ERROR, COMM_FAULT_STRAY, COMM_TYPE_STD,
       0, "\x02T\x1ck=v\x03"},
      {"frame without FS", "\x02T k=v\x03", COMM_PARSE_ERROR, COMM_FAULT_FRAME, COMM_TYPE_STD, 0,
       ""},
      {"frame cut short", "\x02T\x1ck=v\x02U\x1ck=v\x03", COMM_PARSE_ERROR, COMM_FAULT_FRAME,
       COMM_TYPE_STD, 0, "\x02U\x1ck=v\x03"},
      {"both framings",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n"
       "GET /api/v1/system/version HTTP/1.1\r\n\r\n",
       COMM_PARSE_ERROR, COMM_FAULT_HTTP_FRAMING, COMM_TYPE_UNKNOWN, 400, "0\r\n\r\nGET"},
      {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\nabc",
       COMM_PARSE_ERROR, COMM_FAULT_HTTP_FRAMING, COMM_TYPE_UNKNOWN, 400, "abc"},
      {"bad chunk size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       COMM_PARSE_ERROR, COMM_FAULT_HTTP_FRAMING, COMM_TYPE_UNKNOWN, 400, ""},
      {"bad version", "GET / HTTP/7.0\r\n\r\n", COMM_PARSE_ERROR, COMM_FAULT_HTTP_FRAMING,
       COMM_TYPE_UNKNOWN, 400, ""},
      {"header section too large", "GET / HTTP/1.1\r\nX: " + std::string(70000, 'h'),
       COMM_PARSE_ERROR, COMM_FAULT_HTTP_FRAMING, COMM_TYPE_UNKNOWN, 431, ""},
      {"GET outside the REST prefix", "GET /index.html HTTP/1.1\r\n\r\n", COMM_PARSE_ERROR,
       COMM_FAULT_HTTP_UNANSWERED, COMM_TYPE_UNKNOWN, 0, ""},
      {"POST without a body", post(""), COMM_PARSE_ERROR, COMM_FAULT_HTTP_UNANSWERED,
       COMM_TYPE_UNKNOWN, 0, ""},
      {"POST of blanks", post(" \r\n "), COMM_PARSE_ERROR, COMM_FAULT_HTTP_UNANSWERED,
       COMM_TYPE_UNKNOWN, 0, ""},
      {"bad JSON", post("{\"PaymentTrans\":"), COMM_PARSE_ERROR, COMM_FAULT_CONTENT, COMM_TYPE_JSON,
       0, ""},
      {"good JSON, the next request left", post(kJson) + "\x02T", COMM_PARSE_COMPLETE,
       COMM_FAULT_NONE, COMM_TYPE_JSON, 0, "\x02T"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Read r;
    read_one(c.bytes, &r);
    EXPECT_EQ(r.rc, c.rc);
    EXPECT_EQ(r.fault, c.fault);
    EXPECT_EQ(r.comm.kind, c.kind);
    EXPECT_EQ(r.comm.http_code, c.http_code);
    // Cuts the buffer to the length of the expected text: for "0\r\n\r\nGET" the first eight
    // characters have to match and the rest of the second request is ignored.
    EXPECT_EQ(r.left.substr(0, c.left.size()), c.left);
  }
}

// HTTP/1.1 keeps the connection unless "close" is among the tokens; HTTP/1.0 closes it unless
// "keep-alive" is. Tokens are compared whole and in any letter case, so "closed" does not count.
// The wish is noted for refused requests too.
TEST(ReadRequest, ClientAsksToCloseWithConnectionCloseOrOldHttp) {
  const struct {
    const char* name;
    std::string bytes;
    bool close;
  } cases[] = {
      {"HTTP/1.1", post(kJson), false},
      {"Connection: close", post(kJson, "Connection: close\r\n"), true},
      {"close in a token list, any case", post(kJson, "Connection: keep-alive , CLOSE\r\n"), true},
      {"close in a second field", post(kJson, "Connection: te\r\nConnection: close\r\n"), true},
      {"a token that only contains close", post(kJson, "Connection: closed\r\n"), false},
      {"HTTP/1.0", post(kJson, "", "HTTP/1.0"), true},
      {"HTTP/1.0 with keep-alive", post(kJson, "Connection: Keep-Alive\r\n", "HTTP/1.0"), false},
      {"HTTP/1.0 refused for its content", post("{", "", "HTTP/1.0"), true},
      {"pre-flight", "OPTIONS / HTTP/1.1\r\nConnection: close\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Read r;
    read_one(c.bytes, &r);
    // The rows mix good and refused requests, so the one thing asked of the return code is that
    // the request was read to its end.
    EXPECT_NE(r.rc, COMM_PARSE_INCOMPLETE);
    EXPECT_EQ(r.comm.http_close, c.close);
  }
}

// The run stops at the first byte where a request begins or might still begin once more bytes
// arrive. In "xxDEL" the run is 2, as DEL may become DELETE. In "xxDELx" the last byte rules that
// out and all 6 bytes are stray.
TEST(ReadRequest, StrayRunEndsWhereARequestCanBegin) {
  const struct {
    std::string bytes;
    // Number of bytes that can be dropped from the front without losing the start of a request.
    size_t stray;
    bool begins_after;  // a whole request start follows the run
  } cases[] = {
      {"", 0, false},
      {"\x02", 0, true},
      {"xyz\x02", 3, true},
      {"xyz", 3, false},
      {"xyc", 2, false},  // may still grow into CONNECT
      {"xx get /", 3, true},
      {"xxDELETE", 2, true},
      {"xxDEL", 2, false},  // may still grow into DELETE
      {"xxDELx", 6, false},
      {"\r\nOPTIONS", 2, true},
      {std::string(65536, 'x'), 65536, false},
  };
  for (const auto& c : cases) {
    // Shortened so that the row of 65536 bytes does not flood the output of a failed check.
    SCOPED_TRACE(c.bytes.substr(0, 16));
    const auto* p = reinterpret_cast<const uint8_t*>(c.bytes.data());
    const size_t n = comm_stray_bytes(p, c.bytes.size());
    EXPECT_EQ(n, c.stray);
    // Asked about the rest only. It tells a start that is complete from one that is merely
    // possible: "xyc" and "xyz\x02" both stop early, but only the second is followed by a start.
    EXPECT_EQ(comm_request_begins(p + n, c.bytes.size() - n), c.begins_after);
  }
}

}  // namespace
