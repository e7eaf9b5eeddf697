/*
 * Checks the framed protocol, in which a request is STX (0x02), an identifier, FS (0x1c), a body
 * and ETX (0x03). The parser takes bytes from the front of a buffer and fills a dictionary and a
 * comm_state_t, and what it leaves in the buffer matters as much as what it returns. The writer
 * takes the identifier back from the comm_state_t, so a reply carries the same bytes as its
 * request.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/encode/encode.h"
#include "encode_testing.h"

namespace {

using enc_test::Buf;
using enc_test::Dict;
using enc_test::Pairs;

struct StdCase {
  const char* name;
  std::string in;
  int rc;
  // Stays empty when the frame is incomplete or faulty, even if identifier bytes were already
  // seen.
  std::string id;
  Pairs pairs;
  std::string error;
  std::string left;  // bytes still buffered afterwards
};

TEST(StdParse, FramesPingsAndFramingErrors) {
  // An incomplete frame is left in the buffer untouched, while an error removes the bad bytes so
  // that the next call starts at a possible request. In "xxxxxxxPOS" the seven x are dropped and
  // POS stays, because a T may still follow; the frame without FS is removed up to and including
  // its ETX. Some literals are split after a hex escape because a following a or b would be read
  // as one of its digits.
  const StdCase cases[] = {
      {"key=value lines",
       "\x02T1\x1ch_action=coffee\r\nh_amount=1.00\x03",
       COMM_PARSE_COMPLETE,
       "T1",
       {{"h_action", "coffee"}, {"h_amount", "1.00"}},
       "",
       ""},
      {"ping in any case",
       "\x02P\x1cPiNg\x03",
       COMM_PARSE_COMPLETE,
       "P",
       {{"h_action", "ping"}},
       "",
       ""},
      {"ping followed by text",
       "\x02P\x1cPINGh_action=txnrequest\r\nx=1\x03",
       COMM_PARSE_COMPLETE,
       "P",
       {{"h_action", "ping"}},
       "",
       ""},
      {"empty identifier and body", "\x02\x1c\x03", COMM_PARSE_COMPLETE, "", {}, "", ""},
      {"bytes after the frame stay",
       "\x02T\x1c"
       "a=1\x03\x02T2",
       COMM_PARSE_COMPLETE,
       "T",
       {{"a", "1"}},
       "",
       "\x02T2"},
      {"incomplete frame", "\x02T1\x1ch_act", COMM_PARSE_INCOMPLETE, "", {}, "", "\x02T1\x1ch_act"},
      {"garbage first byte",
       "\r\x02T\x1c\x03",
       COMM_PARSE_ERROR,
       "",
       {},
       "Missing STX",
       "\x02T\x1c\x03"},
      // A run of stray bytes is one fault: it ends where a request can begin.
      {"stray run up to the next frame",
       "xyz\r\n#\x02T\x1c\x03",
       COMM_PARSE_ERROR,
       "",
       {},
       "Missing STX",
       "\x02T\x1c\x03"},
      {"stray run up to an HTTP method",
       "1234 gEt / HTTP/1.1\r\n",
       COMM_PARSE_ERROR,
       "",
       {},
       "Missing STX",
       "gEt / HTTP/1.1\r\n"},
      {"stray run keeps a tail that may grow into a method",
       "xxxxxxxPOS",
       COMM_PARSE_ERROR,
       "",
       {},
       "Missing STX",
       "POS"},
      {"stray run of nothing but stray bytes",
       std::string(70000, 'x'),
       COMM_PARSE_ERROR,
       "",
       {},
       "Missing STX",
       ""},
      {"cut short by the next frame",
       "\x02T1\x1c"
       "a=1\r\n\x02T2\x1c"
       "b=2\x03",
       COMM_PARSE_ERROR,
       "",
       {},
       "Missing ETX",
       "\x02T2\x1c"
       "b=2\x03"},
      {"frame without FS", "\x02T1 a=1\x03\x02", COMM_PARSE_ERROR, "", {}, "Missing FS", "\x02"},
  };
  for (const StdCase& c : cases) {
    SCOPED_TRACE(c.name);
    Buf in = enc_test::buf_of(c.in);
    Dict req = enc_test::request_dict();
    comm_state_t comm;
    char err[128] = "";
    EXPECT_EQ(comm_parse_std(in.get(), req.get(), &comm, err, sizeof err), c.rc);
    EXPECT_EQ(comm.kind, COMM_TYPE_STD);
    EXPECT_EQ(comm.id, c.id);
    // Must be empty for an error or an incomplete frame, so a caller does not see half a request.
    EXPECT_EQ(enc_test::pairs_of(req.get()), c.pairs);
    EXPECT_EQ(std::string(err), c.error);
    EXPECT_EQ(enc_test::text_of(in.get()), c.left);
  }
}

// The connection reader's loop: every request already buffered is taken in one go, and a bad
// one does not keep the good one behind it waiting.
TEST(StdParse, TwoRequestsInOneReadFirstMalformed) {
  // The first frame has an ETX but no FS, so nothing marks where its identifier ends; that is why
  // the expected id is empty and not T1.
  Buf in = enc_test::buf_of(std::string("\x02T1h_action=status\x03") +
                            "\x02T2\x1ch_action=ping\r\n\x03");
  struct Seen {
    int rc;
    std::string id;
    std::string error;
    Pairs pairs;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen;
  // The loop ends when the drained buffer gives COMM_PARSE_INCOMPLETE. It relies on every other
  // result consuming at least one byte, as otherwise the same fault would be reported forever.
  for (;;) {
    Dict req = enc_test::request_dict();
    comm_state_t comm;
    char err[128] = "";
    int rc = comm_parse_std(in.get(), req.get(), &comm, err, sizeof err);
    if (rc == COMM_PARSE_INCOMPLETE) break;
    seen.push_back({rc, comm.id, err, enc_test::pairs_of(req.get())});
  }
  std::vector<Seen> want = {{COMM_PARSE_ERROR, "", "Missing FS", {}},
                            {COMM_PARSE_COMPLETE, "T2", "", {{"h_action", "ping"}}}};
  EXPECT_EQ(seen.size(), want.size());
  // A failed size check above does not stop the test, so the index is held within both vectors.
  for (size_t i = 0; i < seen.size() && i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].rc, want[i].rc);
    EXPECT_EQ(seen[i].id, want[i].id);
    EXPECT_EQ(seen[i].error, want[i].error);
    EXPECT_EQ(seen[i].pairs, want[i].pairs);
  }
  EXPECT_EQ(K_buf_len(in.get()), 0u);
}

TEST(StdWrite, CoffeeReplyBytes) {
  Buf in = enc_test::buf_of("\x02T1\x1ch_action=coffee\r\n\x03");
  Dict req = enc_test::request_dict();
  comm_state_t comm;
  // This parse also prepares the reply: it leaves the identifier T1 in comm, where the writer
  // finds it. The error buffer may be null when its size is 0.
  ASSERT_EQ(comm_parse_std(in.get(), req.get(), &comm, nullptr, 0), COMM_PARSE_COMPLETE);
  Dict reply = enc_test::dict_of({{"h_errorcode", "INVALID_PARAM"},
                                  {"code", "DENY"},
                                  {"verbiage", "Do I look like a coffee pot?"}});
  Buf out(K_buf_create(0));
  ASSERT_TRUE(comm_write_io_std_kvs(out.get(), &comm, reply.get()));
  EXPECT_EQ(enc_test::text_of(out.get()),
            "\x02T1\x1c"
            "h_errorcode=INVALID_PARAM\r\n"
            "code=DENY\r\n"
            "verbiage=Do I look like a coffee pot?\r\n"
            "\x03");
}

TEST(StdWrite, IdentifierBytesEchoedExactlyAndCsvUnchanged) {
  comm_state_t comm;
  comm.kind = COMM_TYPE_STD;
  // The explicit length of 4 keeps the NUL and the 0xff in the identifier; built from the literal
  // alone, the string would end after "id". The expected prefix is likewise 6 bytes: STX, the four
  // of the identifier and FS.
  comm.id = std::string("id\0\xff", 4);
  Buf out(K_buf_create(0));
  const std::string csv = "a,b\r\n\"1,5\",2\r\n";
  ASSERT_TRUE(comm_write_io_encoded(out.get(), &comm, nullptr, csv.data(), csv.size()));
  EXPECT_EQ(enc_test::text_of(out.get()), std::string("\x02id\0\xff\x1c", 6) + csv + "\x03");
}

TEST(StdWrite, QuotedValueWithLineBreakRoundTrips) {
  Buf in = enc_test::buf_of("\x02Q\x1cmsg=\"line one\r\nsaid \"\"hi\"\"\"\r\nn=1\x03");
  Dict req = enc_test::request_dict();
  comm_state_t comm;
  ASSERT_EQ(comm_parse_std(in.get(), req.get(), &comm, nullptr, 0), COMM_PARSE_COMPLETE);
  // Quotes around the value let it hold a line break, and a doubled quote inside stands for one.
  // The writer must put both back, or the break would split msg into two lines. It also ends the
  // last pair with CRLF, which the request lacked.
  Pairs want = {{"msg", "line one\r\nsaid \"hi\""}, {"n", "1"}};
  ASSERT_EQ(enc_test::pairs_of(req.get()), want);
  Buf out(K_buf_create(0));
  ASSERT_TRUE(comm_write_io_std_kvs(out.get(), &comm, req.get()));
  EXPECT_EQ(enc_test::text_of(out.get()),
            "\x02Q\x1cmsg=\"line one\r\nsaid \"\"hi\"\"\"\r\nn=1\r\n\x03");
}

TEST(StdWrite, RefusesMissingArguments) {
  comm_state_t comm;
  Dict reply = enc_test::request_dict();
  Buf out(K_buf_create(0));
  EXPECT_FALSE(comm_write_io_std_kvs(nullptr, &comm, reply.get()));
  EXPECT_FALSE(comm_write_io_std_kvs(out.get(), nullptr, reply.get()));
  EXPECT_FALSE(comm_write_io_std_kvs(out.get(), &comm, nullptr));
  comm.kind = COMM_TYPE_UNKNOWN;
  EXPECT_FALSE(comm_write_io_encoded(out.get(), &comm, reply.get(), nullptr, 0));
  // The four refused writes share this buffer, so its zero length shows that none of them left
  // part of a frame behind.
  EXPECT_EQ(K_buf_len(out.get()), 0u);
  EXPECT_EQ(comm_parse_std(nullptr, reply.get(), &comm, nullptr, 0), COMM_PARSE_ERROR);
}

}  // namespace
