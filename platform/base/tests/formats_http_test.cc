/*
 * Checks the kbase HTTP code: reading requests and responses, decoding form data, and building and
 * writing messages. Reading is tried two ways, with a single call over a whole buffer and with a
 * reader that is fed pieces and hands over each finished message. Both answer complete, need more
 * or error and report how many bytes they used, so bytes of a following message stay with the
 * caller. Many tests turn on that three-way answer: malformed input has to fail at once instead of
 * asking for more. The write tests compare exact bytes, and one parses its output again.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kbase/handles.hpp"
#include "kbase/hash_dict.h"
#include "kbase/http.h"

namespace {

using MsgPtr = k::HttpMsgPtr;
using ReaderPtr = k::HttpReaderPtr;
using DictPtr = k::DictPtr;

// A literal with the NUL bytes inside it.
template <size_t N>
std::string bytes(const char (&s)[N]) {
  // N counts the terminating NUL of the literal, hence N - 1. Building the string from a plain
  // pointer would stop at the first NUL inside.
  return std::string(s, N - 1);
}

std::string body_of(const K_http_msg_t* m) {
  size_t len = 0;
  // The body is read by pointer and length, since it may hold any bytes and need not end in NUL.
  const uint8_t* b = K_http_msg_body(m, &len);
  return std::string(reinterpret_cast<const char*>(b), len);
}

std::string written(const K_http_msg_t* m) {
  size_t len = 0;
  // The caller owns the text, so it is copied and freed here; a refused write shows up as "<null>"
  // in the comparison.
  char* text = K_http_msg_write(m, &len);
  std::string out = text ? std::string(text, len) : std::string("<null>");
  std::free(text);
  return out;
}

// Reads one message from `text` fed in the pieces that `cuts` marks; the bytes after the
// message must be left untaken.
struct Fed {
  // Replaced by the first feed, which takes place even with no cuts, because the end of the text
  // is added as the last one.
  int result = -1;
  size_t used = 0;
  MsgPtr msg;
  std::string error;
};

// `cuts` are offsets into `text`, not piece lengths, and must not lie beyond its end. One that is
// lower than the position already reached is skipped.
Fed feed_in_pieces(int kind, const std::string& text, std::initializer_list<size_t> cuts) {
  ReaderPtr r(K_http_reader_create(kind, nullptr));
  Fed out;
  size_t start = 0;
  std::vector<size_t> ends(cuts);
  ends.push_back(text.size());
  for (size_t end : ends) {
    // A cut equal to `start` is not skipped: it feeds an empty piece, which the reader has to
    // answer with need-more.
    if (end < start) continue;
    char err[256] = "";
    size_t used = 0;
    out.result =
        K_http_reader_feed(r.get(), text.data() + start, end - start, &used, err, sizeof err);
    out.used += used;
    out.error = err;
    // Stops on completion or error, so later pieces are not fed and `used` ends at the message's
    // own length.
    if (out.result != K_HTTP_NEED_MORE) break;
    EXPECT_EQ(used, end - start);  // need-more takes everything it was given
    start = end;
  }
  // Taking moves the finished message out of the reader into `msg`; after an error or an
  // unfinished read `msg` stays null.
  if (out.result == K_HTTP_COMPLETE) out.msg.reset(K_http_reader_take(r.get()));
  return out;
}

// The body is 15 bytes including its final newline. The header mixes upper and lower case, pads a
// value with blanks and repeats a name, so that one message covers all these rules.
const std::string kPost =
    "POST /api/v1/transaction/request?lane=2 HTTP/1.1\r\n"
    "Host: 127.0.0.1\r\n"
    "content-type: Application/JSON; charset=utf-8\r\n"
    "X-auth-sequence:   7  \r\n"
    "X-Dup: one\r\n"
    "x-dup: two\r\n"
    "Content-Length: 15\r\n"
    "\r\n"
    "{\"amount\":\"1\"}\n";

void expect_post(const K_http_msg_t* m) {
  // A failed ASSERT leaves just this helper, not the test that called it.
  ASSERT_TRUE(m);
  EXPECT_EQ(K_http_msg_kind(m), K_HTTP_REQUEST);
  EXPECT_EQ(K_http_msg_method(m), K_HTTP_POST);
  // The version is major times ten plus minor: 11 for HTTP/1.1, 10 for HTTP/1.0.
  EXPECT_EQ(K_http_msg_version(m), 11);
  EXPECT_STREQ(K_http_msg_target(m), "/api/v1/transaction/request?lane=2");
  EXPECT_STREQ(K_http_msg_path(m), "/api/v1/transaction/request");
  EXPECT_STREQ(K_http_msg_query(m), "lane=2");
  // The content type comes back in lower case and without its parameters, although it was sent as
  // "Application/JSON; charset=utf-8".
  EXPECT_STREQ(K_http_msg_content_type(m), "application/json");
  EXPECT_STREQ(K_http_msg_header(m, "X-AUTH-SEQUENCE"), "7");
  // Lookup ignores case and gives the first of the repeated fields, while the count of 6 below
  // includes both.
  EXPECT_STREQ(K_http_msg_header(m, "x-dup"), "one");
  EXPECT_EQ(K_http_msg_header(m, "missing"), nullptr);
  EXPECT_EQ(K_http_msg_header_count(m), 6u);
  EXPECT_EQ(body_of(m), "{\"amount\":\"1\"}\n");
}

TEST(HttpRead, RequestInOnePiece) {
  K_http_msg_t* out = nullptr;
  size_t used = 0;
  std::string two = kPost + "GET / HTTP/1.1\r\n\r\n";
  ASSERT_EQ(
      K_http_parse(K_HTTP_REQUEST, two.data(), two.size(), nullptr, 0, &out, &used, nullptr, 0),
      K_HTTP_COMPLETE);
  MsgPtr m(out);
  expect_post(m.get());
  EXPECT_EQ(used, kPost.size());  // the next request is left for the next read
}

TEST(HttpRead, SplitAtEveryByteGivesTheSameRequest) {
  const std::string text = kPost + "GET /next HTTP/1.1\r\n\r\n";
  // The range takes in both ends: cut 0 starts with an empty piece, and the last cut ends exactly
  // with the message, which must complete without a look at the next byte.
  for (size_t cut = 0; cut <= kPost.size(); ++cut) {
    SCOPED_TRACE(cut);
    Fed f = feed_in_pieces(K_HTTP_REQUEST, text, {cut});
    ASSERT_EQ(f.result, K_HTTP_COMPLETE) << f.error;
    EXPECT_EQ(f.used, kPost.size());
    expect_post(f.msg.get());
  }
}

TEST(HttpRead, ByteByByteAndPipelined) {
  // The extra CRLF between the two requests must be skipped, not read as an empty request line.
  const std::string text = kPost + "\r\nGET /system HTTP/1.0\r\n\r\n";
  ReaderPtr r(K_http_reader_create(K_HTTP_REQUEST, nullptr));
  std::vector<MsgPtr> got;
  for (char c : text) {
    size_t used = 0;
    int res = K_http_reader_feed(r.get(), &c, 1, &used, nullptr, 0);
    ASSERT_NE(res, K_HTTP_ERROR);
    EXPECT_EQ(used, 1u);
    // Completion is reported with the message's last byte. Once the message is taken, the same
    // reader goes on with the next request without a reset.
    if (res == K_HTTP_COMPLETE) got.emplace_back(K_http_reader_take(r.get()));
  }
  ASSERT_EQ(got.size(), 2u);
  expect_post(got[0].get());
  EXPECT_EQ(K_http_msg_method(got[1].get()), K_HTTP_GET);
  EXPECT_EQ(K_http_msg_version(got[1].get()), 10);
  EXPECT_STREQ(K_http_msg_path(got[1].get()), "/system");
  // Both messages have been taken, so there is nothing left to hand over.
  EXPECT_EQ(K_http_reader_take(r.get()), nullptr);
}

// Chunk sizes are hexadecimal: 5, 6 and A give 5 + 6 + 10 = 21 body bytes. The text after ';' on a
// size line is not part of the body.
const std::string kChunked =
    "HTTP/1.1 200 OK\r\n"
    "Transfer-Encoding: chunked\r\n"
    "Content-Type: text/xml\r\n"
    "\r\n"
    "5\r\nhello\r\n"
    "6;name=value\r\n world\r\n"
    "A\r\n0123456789\r\n"
    "0\r\n"
    "Trailer-Field: x\r\n"
    "\r\n";

TEST(HttpRead, ChunkedBodySplitAtEveryByte) {
  const std::string text = kChunked + "HTTP/1.1 204 No Content\r\n\r\n";
  for (size_t cut = 0; cut <= kChunked.size(); ++cut) {
    SCOPED_TRACE(cut);
    // The middle piece is three bytes long, so a size line or line end can be split on both sides.
    // The response appended to `text` keeps cut + 3 inside the string for the last cuts.
    Fed f = feed_in_pieces(K_HTTP_RESPONSE, text, {cut, cut + 3});
    ASSERT_EQ(f.result, K_HTTP_COMPLETE) << f.error;
    EXPECT_EQ(f.used, kChunked.size());
    EXPECT_EQ(K_http_msg_status(f.msg.get()), 200);
    EXPECT_STREQ(K_http_msg_reason(f.msg.get()), "OK");
    EXPECT_EQ(body_of(f.msg.get()), "hello world0123456789");
    // The trailer field is read as part of the message, since `used` covers it, but it does not
    // join the header fields.
    EXPECT_EQ(K_http_msg_header(f.msg.get(), "Trailer-Field"), nullptr);
  }
}

TEST(HttpRead, BareLineFeedsAreAccepted) {
  // LF alone ends the status line, the header, the size lines and the chunk data.
  Fed f = feed_in_pieces(K_HTTP_RESPONSE,
                         "HTTP/1.0 200 OK\nTransfer-Encoding: chunked\n\n3\nabc\n0\n\n", {});
  ASSERT_EQ(f.result, K_HTTP_COMPLETE) << f.error;
  EXPECT_EQ(body_of(f.msg.get()), "abc");
}

struct ResponseCase {
  const char* name;
  std::string text;
  int status;
  const char* reason;
  const char* body;
};

TEST(HttpRead, ResponseFraming) {
  // The first case leaves "def" unread after its three body bytes. The 204 case announces 10 bytes
  // that do not come; the status rules out a body, so it must complete instead of waiting for
  // them. A missing reason is an empty string, not null.
  const ResponseCase cases[] = {
      {"length", "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nabcdef", 404, "Not Found",
       "abc"},
      {"no reason", "HTTP/1.1 408\r\nContent-Length: 0\r\n\r\n", 408, "", ""},
      {"no body for 204", "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n", 204,
       "No Content", ""},
      {"no body for 304", "HTTP/1.1 304 Not Modified\r\n\r\n", 304, "Not Modified", ""},
      {"interim 100", "HTTP/1.1 100 Continue\r\n\r\n", 100, "Continue", ""},
  };
  for (const ResponseCase& c : cases) {
    SCOPED_TRACE(c.name);
    K_http_msg_t* out = nullptr;
    char err[256] = "";
    ASSERT_EQ(K_http_parse(K_HTTP_RESPONSE, c.text.data(), c.text.size(), nullptr, 0, &out, nullptr,
                           err, sizeof err),
              K_HTTP_COMPLETE)
        << err;
    MsgPtr m(out);
    EXPECT_EQ(K_http_msg_status(m.get()), c.status);
    EXPECT_STREQ(K_http_msg_reason(m.get()), c.reason);
    EXPECT_EQ(body_of(m.get()), c.body);
  }
}

TEST(HttpRead, ResponseWithoutLengthEndsWithTheConnection) {
  const std::string text = "HTTP/1.0 200 OK\r\nConnection: close\r\n\r\nresponse=ok";
  K_http_msg_t* out = nullptr;
  // Starts at a value other than 0 so that the check below shows the call itself wrote the 0.
  size_t used = 7;
  // With neither a length nor chunked coding, the body runs until the connection closes, so the
  // text alone cannot be known to be whole. The single call then reports no bytes used, and the
  // caller must pass the whole text again.
  EXPECT_EQ(
      K_http_parse(K_HTTP_RESPONSE, text.data(), text.size(), nullptr, 0, &out, &used, nullptr, 0),
      K_HTTP_NEED_MORE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(used, 0u);
  // The flag says that no more bytes will come, which turns the same text into a finished message
  // with all of it used.
  ASSERT_EQ(K_http_parse(K_HTTP_RESPONSE, text.data(), text.size(), nullptr, K_HTTP_PARSE_AT_EOF,
                         &out, &used, nullptr, 0),
            K_HTTP_COMPLETE);
  MsgPtr m(out);
  EXPECT_EQ(body_of(m.get()), "response=ok");
  EXPECT_EQ(used, text.size());

  ReaderPtr r(K_http_reader_create(K_HTTP_RESPONSE, nullptr));
  // Unlike the single call, the reader keeps what it was fed, so finish needs no text; it stands
  // for the closed connection.
  ASSERT_EQ(K_http_reader_feed(r.get(), text.data(), text.size(), &used, nullptr, 0),
            K_HTTP_NEED_MORE);
  ASSERT_EQ(K_http_reader_finish(r.get(), nullptr, 0), K_HTTP_COMPLETE);
  MsgPtr again(K_http_reader_take(r.get()));
  EXPECT_EQ(body_of(again.get()), "response=ok");
}

TEST(HttpRead, ConnectionClosedMidMessageIsAnError) {
  // The connection ends before any byte, inside a header name, inside a counted body and inside a
  // chunk. Even the empty text is an error here, not a quiet end.
  const char* partial[] = {"", "HTTP/1.1 200 OK\r\nContent-Le",
                           "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab",
                           "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"};
  for (const char* text : partial) {
    SCOPED_TRACE(text);
    char err[256] = "";
    K_http_msg_t* out = nullptr;
    EXPECT_EQ(K_http_parse(K_HTTP_RESPONSE, text, std::strlen(text), nullptr, K_HTTP_PARSE_AT_EOF,
                           &out, nullptr, err, sizeof err),
              K_HTTP_ERROR);
    EXPECT_EQ(out, nullptr);
    EXPECT_STREQ(err, "incomplete message");
  }
}

// Scheme and host are cut from the path, which becomes "/" when nothing follows the host. A
// missing query is "" instead of null, a '#' ends the query, and the method name may be in lower
// case.
TEST(HttpRead, TargetsWithSchemeOrAsterisk) {
  struct TargetCase {
    const char* line;
    const char* path;
    const char* query;
  } cases[] = {
      {"GET http://host:8080/a/b?x=1 HTTP/1.1", "/a/b", "x=1"},
      {"GET https://host HTTP/1.1", "/", ""},
      {"OPTIONS * HTTP/1.1", "*", ""},
      {"GET /p?q#frag HTTP/1.1", "/p", "q"},
      {"get /lower HTTP/1.1", "/lower", ""},
  };
  for (const TargetCase& c : cases) {
    SCOPED_TRACE(c.line);
    // The first CRLF ends the request line, the second the empty header section.
    std::string text = std::string(c.line) + "\r\n\r\n";
    K_http_msg_t* out = nullptr;
    ASSERT_EQ(K_http_parse(K_HTTP_REQUEST, text.data(), text.size(), nullptr, 0, &out, nullptr,
                           nullptr, 0),
              K_HTTP_COMPLETE);
    MsgPtr m(out);
    EXPECT_STREQ(K_http_msg_path(m.get()), c.path);
    EXPECT_STREQ(K_http_msg_query(m.get()), c.query);
  }
}

// `text` is a std::string because one of the cases carries a NUL byte.
struct BadCase {
  const char* name;
  std::string text;
  const char* error;  // the start of the reader's text
};

TEST(HttpRead, MalformedRequestsAreErrorsNotWaits) {
  // There is no line end after the 70000 bytes, so the limit has to be applied while the header is
  // still incomplete; otherwise the answer would be need-more without end.
  const std::string big_header = "GET / HTTP/1.1\r\nX: " + std::string(70000, 'a');
  const BadCase cases[] = {
      {"no version", "GET /\r\n\r\n", "invalid request line"},
      {"double blank", "GET  / HTTP/1.1\r\n\r\n", "invalid request target"},
      {"unknown method", "BREW /pot HTTP/1.1\r\n\r\n", "unsupported method 'BREW'"},
      {"version 2", "GET / HTTP/2.0\r\n\r\n", "unsupported HTTP version"},
      {"not HTTP", "GET / FTP/1.0\r\n\r\n", "invalid request line"},
      {"target with control", "GET /a\x01 HTTP/1.1\r\n\r\n", "invalid request target"},
      {"blank in name", "GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", "invalid header field name"},
      {"blank before colon", "GET / HTTP/1.1\r\nName : x\r\n\r\n", "invalid header field name"},
      {"no colon", "GET / HTTP/1.1\r\nNameOnly\r\n\r\n", "header field without ':'"},
      {"folded line", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", "folded header field lines"},
      {"control in value", "GET / HTTP/1.1\r\nA: b\x7f\r\n\r\n", "invalid character"},
      {"NUL in value", bytes("GET / HTTP/1.1\r\nA: b\0c\r\n\r\n"), "invalid character"},
      {"bare CR", "GET / HTTP/1.1\r\nA: b\rc\r\n\r\n", "bare CR"},
      {"header over limit, unfinished", big_header, "header section over 65536 bytes"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    char err[256] = "";
    K_http_msg_t* out = nullptr;
    // Flags are 0, so input that is merely unfinished would give need-more; demanding an error
    // shows that the fault itself was noticed. The message pointer must stay null.
    EXPECT_EQ(K_http_parse(K_HTTP_REQUEST, c.text.data(), c.text.size(), nullptr, 0, &out, nullptr,
                           err, sizeof err),
              K_HTTP_ERROR);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(std::string(err).substr(0, std::strlen(c.error)), c.error) << err;
  }
}

TEST(HttpRead, BadBodyLengths) {
  const std::string head = "POST / HTTP/1.1\r\n";
  // The numbers sit just past an edge. 18446744073709551616 is 2 to the 64th and would wrap to 0
  // in 64 bits. 104857601 is one over the body limit, and so is chunk size 6400001, since hex
  // 6400000 is 104857600; that case fails on the announced size with just ten bytes of data
  // present. The endless size line has no line end and must fail on its length.
  const BadCase cases[] = {
      {"negative", head + "Content-Length: -1\r\n\r\n", "invalid Content-Length"},
      {"not a number", head + "Content-Length: 12a\r\n\r\n", "invalid Content-Length"},
      {"a list", head + "Content-Length: 5, 5\r\n\r\n", "invalid Content-Length"},
      {"empty", head + "Content-Length:\r\n\r\n", "invalid Content-Length"},
      {"two values", head + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n",
       "invalid Content-Length"},
      {"twenty digits", head + "Content-Length: 18446744073709551616\r\n\r\n",
       "invalid Content-Length"},
      {"over the limit", head + "Content-Length: 104857601\r\n\r\n", "body of 104857601 bytes"},
      {"both framings", head + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "both Content-Length and Transfer-Encoding"},
      {"other coding", head + "Transfer-Encoding: gzip, chunked\r\n\r\n",
       "unsupported Transfer-Encoding"},
      {"chunk size not hex", head + "Transfer-Encoding: chunked\r\n\r\nzz\r\n",
       "invalid chunk size"},
      {"chunk size empty", head + "Transfer-Encoding: chunked\r\n\r\n\r\n", "invalid chunk size"},
      {"chunk size overflow", head + "Transfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\n",
       "invalid chunk size"},
      {"chunks over the limit",
       head + "Transfer-Encoding: chunked\r\n\r\n6400001\r\n" + std::string(10, 'x'),
       "body over 104857600 bytes"},
      {"chunk longer than said", head + "Transfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n",
       "chunk data not followed by a line end"},
      {"endless chunk line", head + "Transfer-Encoding: chunked\r\n\r\n1" + std::string(2000, '0'),
       "chunk size line too long"},
      {"bad trailer", head + "Transfer-Encoding: chunked\r\n\r\n0\r\nno colon\r\n\r\n",
       "header field without ':'"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    char err[256] = "";
    // Both output pointers are null here: a caller that wants just the verdict need not take the
    // message.
    EXPECT_EQ(K_http_parse(K_HTTP_REQUEST, c.text.data(), c.text.size(), nullptr, 0, nullptr,
                           nullptr, err, sizeof err),
              K_HTTP_ERROR);
    EXPECT_EQ(std::string(err).substr(0, std::strlen(c.error)), c.error) << err;
  }
}

TEST(HttpRead, LimitsCanBeLowered) {
  // Header limit first, then body limit. The first request has a header section of 38 bytes and a
  // body of exactly 4, so it passes and shows that the body limit is inclusive; the next one has
  // 5.
  K_http_limits_t small = {64, 4};
  const std::string ok = "POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcd";
  EXPECT_EQ(
      K_http_parse(K_HTTP_REQUEST, ok.data(), ok.size(), &small, 0, nullptr, nullptr, nullptr, 0),
      K_HTTP_COMPLETE);
  const std::string body = "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcde";
  EXPECT_EQ(K_http_parse(K_HTTP_REQUEST, body.data(), body.size(), &small, 0, nullptr, nullptr,
                         nullptr, 0),
            K_HTTP_ERROR);
  // With its request line, field name and line ends this header section comes to 88 bytes, over
  // the limit of 64.
  const std::string head = "GET / HTTP/1.1\r\nX-Long: " + std::string(60, 'a') + "\r\n\r\n";
  EXPECT_EQ(K_http_parse(K_HTTP_REQUEST, head.data(), head.size(), &small, 0, nullptr, nullptr,
                         nullptr, 0),
            K_HTTP_ERROR);
}

TEST(HttpRead, FailedReaderStaysFailedUntilReset) {
  ReaderPtr r(K_http_reader_create(K_HTTP_REQUEST, nullptr));
  const std::string bad = "GET / HTTP/9.9\r\n\r\n";
  char err[128] = "";
  size_t used = 0;
  EXPECT_EQ(K_http_reader_feed(r.get(), bad.data(), bad.size(), &used, err, sizeof err),
            K_HTTP_ERROR);
  const std::string good = "GET / HTTP/1.1\r\n\r\n";
  // This request is well formed and is refused because of the earlier failure. After a broken
  // message the reader cannot tell where the next one starts, so it uses no bytes until it is
  // reset.
  EXPECT_EQ(K_http_reader_feed(r.get(), good.data(), good.size(), &used, err, sizeof err),
            K_HTTP_ERROR);
  EXPECT_EQ(used, 0u);
  K_http_reader_reset(r.get());
  EXPECT_EQ(K_http_reader_feed(r.get(), good.data(), good.size(), &used, err, sizeof err),
            K_HTTP_COMPLETE);
  // 7 is neither a request nor a response kind, so no reader is made.
  EXPECT_EQ(K_http_reader_create(7, nullptr), nullptr);
}

TEST(HttpForm, DecodesQueryAndBody) {
  DictPtr d(K_hash_dict_create(8, 0));
  // '+' decodes to a blank and %2B to a plus sign. The empty piece between "&&" and the pair
  // without a name are skipped, while "d" without '=' is kept with an empty value, which leaves
  // the four names a, b, c and d.
  const char* text = "a=1&b=x+y&c=%41%2f%2B&&d&=skip&a=2";
  ASSERT_TRUE(K_http_form_decode(text, std::strlen(text), d.get()));
  EXPECT_STREQ(K_hash_dict_get(d.get(), "a"), "2");  // the later value wins
  EXPECT_STREQ(K_hash_dict_get(d.get(), "b"), "x y");
  EXPECT_STREQ(K_hash_dict_get(d.get(), "c"), "A/+");
  EXPECT_STREQ(K_hash_dict_get(d.get(), "d"), "");
  EXPECT_EQ(K_hash_dict_count(d.get()), 4u);

  // Decoding is all or nothing: "a=1&b%=2" starts with a good pair, yet the dict must stay empty.
  const char* bad[] = {"a=%4", "a=%zz", "a=1&b%=2", "%"};
  for (const char* t : bad) {
    SCOPED_TRACE(t);
    DictPtr e(K_hash_dict_create(8, 0));
    EXPECT_FALSE(K_http_form_decode(t, std::strlen(t), e.get()));
    EXPECT_EQ(K_hash_dict_count(e.get()), 0u);
  }

  const std::string req =
      "POST /api/v1/tab?q=%20x HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 13\r\n\r\namount=1.50&k";
  K_http_msg_t* out = nullptr;
  ASSERT_EQ(
      K_http_parse(K_HTTP_REQUEST, req.data(), req.size(), nullptr, 0, &out, nullptr, nullptr, 0),
      K_HTTP_COMPLETE);
  MsgPtr m(out);
  // Two dicts, so that the query's arguments cannot be mixed up with those of the body.
  DictPtr q(K_hash_dict_create(8, 0)), f(K_hash_dict_create(8, 0));
  ASSERT_TRUE(K_http_msg_query_args(m.get(), q.get()));
  EXPECT_STREQ(K_hash_dict_get(q.get(), "q"), " x");
  ASSERT_TRUE(K_http_msg_form_args(m.get(), f.get()));
  EXPECT_STREQ(K_hash_dict_get(f.get(), "amount"), "1.50");
  EXPECT_STREQ(K_hash_dict_get(f.get(), "k"), "");

  // The dict ignores case, so a field sent as "Content-Length" is found by its lower-case name.
  DictPtr h(K_hash_dict_create(8, K_HASH_DICT_NOCASE | K_HASH_DICT_MULTI));
  K_http_msg_headers(m.get(), h.get());
  EXPECT_STREQ(K_hash_dict_get(h.get(), "content-length"), "13");
}

TEST(HttpWrite, RequestsCarryTheirLength) {
  MsgPtr post(K_http_request_create(K_HTTP_POST, "/cgi-bin/set?x=1"));
  ASSERT_TRUE(post);
  ASSERT_TRUE(K_http_msg_add_header(post.get(), "Host", "10.0.0.5"));
  ASSERT_TRUE(K_http_msg_add_header(post.get(), "Content-Length", "999"));  // replaced
  ASSERT_TRUE(K_http_msg_set_body(post.get(), "<variable/>", 11, "text/xml"));
  // Content-Length is worked out from the body, 11 bytes here, and written last, whatever value
  // was added by hand.
  EXPECT_EQ(written(post.get()),
            "POST /cgi-bin/set?x=1 HTTP/1.1\r\nHost: 10.0.0.5\r\nContent-Type: text/xml\r\n"
            "Content-Length: 11\r\n\r\n<variable/>");

  // A GET without a body carries no length. A PUT without one does carry 0, which tells the
  // receiver that nothing follows.
  MsgPtr get(K_http_request_create(K_HTTP_GET, "/cgi-bin/file"));
  EXPECT_EQ(written(get.get()), "GET /cgi-bin/file HTTP/1.1\r\n\r\n");
  MsgPtr empty_post(K_http_request_create(K_HTTP_PUT, "/u"));
  EXPECT_EQ(written(empty_post.get()), "PUT /u HTTP/1.1\r\nContent-Length: 0\r\n\r\n");

  // What is written reads back as built.
  K_http_msg_t* out = nullptr;
  std::string text = written(post.get());
  ASSERT_EQ(
      K_http_parse(K_HTTP_REQUEST, text.data(), text.size(), nullptr, 0, &out, nullptr, nullptr, 0),
      K_HTTP_COMPLETE);
  MsgPtr back(out);
  EXPECT_STREQ(K_http_msg_query(back.get()), "x=1");
  EXPECT_STREQ(K_http_msg_content_type(back.get()), "text/xml");
  EXPECT_EQ(body_of(back.get()), "<variable/>");
}

TEST(HttpWrite, ResponsesAndStatusWithoutBody) {
  // A null reason selects the standard text for the status, "OK" here.
  MsgPtr ok(K_http_response_create(200, nullptr));
  ASSERT_TRUE(K_http_msg_set_body(ok.get(), "{}", 2, "application/json; charset=utf-8"));
  // Setting replaces the field made by set_body, matching the name without regard to case, and the
  // new spelling is what gets written. Adding would leave two content types.
  ASSERT_TRUE(K_http_msg_set_header(ok.get(), "content-type", "application/json"));
  ASSERT_TRUE(K_http_msg_add_header(ok.get(), "Access-Control-Allow-Origin", "*"));
  EXPECT_EQ(written(ok.get()),
            "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n"
            "Access-Control-Allow-Origin: *\r\nContent-Length: 2\r\n\r\n{}");
  MsgPtr denied(K_http_response_create(401, nullptr));
  ASSERT_TRUE(K_http_msg_add_header(denied.get(), "WWW-Authenticate",
                                    "Basic realm=\"Payment System Resource\""));
  EXPECT_EQ(written(denied.get()),
            "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"Payment System "
            "Resource\"\r\nContent-Length: 0\r\n\r\n");
  // Setting a body on a 204 succeeds, but writing leaves out both the body and its length, because
  // that status has none.
  MsgPtr none(K_http_response_create(204, nullptr));
  ASSERT_TRUE(K_http_msg_set_body(none.get(), "x", 1, nullptr));
  EXPECT_EQ(written(none.get()), "HTTP/1.1 204 No Content\r\n\r\n");
  // 299 has no standard text, so the reason given is the one written.
  MsgPtr custom(K_http_response_create(299, "Fine"));
  EXPECT_EQ(written(custom.get()), "HTTP/1.1 299 Fine\r\nContent-Length: 0\r\n\r\n");
}

TEST(HttpWrite, RefusesWhatWouldForgeHeadersOrLines) {
  MsgPtr m(K_http_response_create(200, nullptr));
  // A line end inside a value would begin a new header line in the output, and a bare LF is
  // enough, as the reader above accepts it too. Names with a blank or colon, and empty names, are
  // refused because the reader could not take them back.
  EXPECT_FALSE(K_http_msg_add_header(m.get(), "X", "a\r\nSet-Cookie: evil"));
  EXPECT_FALSE(K_http_msg_add_header(m.get(), "X", "a\nb"));
  EXPECT_FALSE(K_http_msg_add_header(m.get(), "Bad Name", "v"));
  EXPECT_FALSE(K_http_msg_add_header(m.get(), "", "v"));
  EXPECT_FALSE(K_http_msg_add_header(m.get(), "X:", "v"));
  // The content type becomes a header value and is held to the same rule.
  EXPECT_FALSE(K_http_msg_set_body(m.get(), "{}", 2, "text/plain\r\nX: y"));
  // Each refused call must leave the message as it was, so nothing has been added so far.
  EXPECT_EQ(K_http_msg_header_count(m.get()), 0u);
  // A blank in the target would split the request line into too many parts.
  EXPECT_EQ(K_http_request_create(K_HTTP_GET, "/a b"), nullptr);
  EXPECT_EQ(K_http_request_create(K_HTTP_GET, ""), nullptr);
  // 0 is what K_http_method_from_name gives for an unknown name, so passing that result straight
  // on yields null instead of a request.
  EXPECT_EQ(K_http_request_create(0, "/"), nullptr);
  EXPECT_EQ(K_http_response_create(99, nullptr), nullptr);
  EXPECT_EQ(K_http_response_create(200, "OK\r\nX: y"), nullptr);

  DictPtr headers(K_hash_dict_create(4, 0));
  K_hash_dict_insert(headers.get(), "Good", "1");
  K_hash_dict_insert(headers.get(), "Bad", "x\r\ny");
  // One bad field refuses the whole dict, whichever entry is visited first.
  EXPECT_FALSE(K_http_msg_add_headers(m.get(), headers.get()));
  EXPECT_EQ(K_http_msg_header_count(m.get()), 0u);  // none of them
}

TEST(HttpNames, MethodsAndStatusTexts) {
  EXPECT_STREQ(K_http_method_name(K_HTTP_PATCH), "PATCH");
  // A number that stands for no method gives null, whereas an unknown status below gives an empty
  // string.
  EXPECT_EQ(K_http_method_name(10), nullptr);
  EXPECT_EQ(K_http_method_from_name("delete"), K_HTTP_DELETE);
  // The whole name has to match; starting with a known method is not enough.
  EXPECT_EQ(K_http_method_from_name("DELETEX"), 0);
  EXPECT_STREQ(K_http_status_text(415), "Unsupported Media Type");
  EXPECT_STREQ(K_http_status_text(299), "");
}

}  // namespace
