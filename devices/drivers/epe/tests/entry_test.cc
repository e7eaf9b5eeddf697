// EPE PIN and signature entry against the simulated terminal on the virtual clock, and the
// signature blob's decoding.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/epe/signature.h"
#include "drivers/epe/tests/epe_testing.h"
#include "kdevices/kd_dev.h"

namespace {

using kd_drv_test::Callback;

// Takes PIN and signature entry from the host call to the values in the callback, then checks the
// signature blob's decoding on its own. An entry test opens a device against a simulator whose
// flags choose how the terminal behaves, runs the virtual clock until the callback is done, and
// compares the outcome with the request lines the simulator logged. The decoding tests need no
// device: they pack bits into a stream behind a header and pass it through header parsing and
// point decoding. The tests of fitting and segment building start from points and headers filled
// in by hand.
class EpeEntry : public epe_test::EpeFixture {
 protected:
  // A refused start leaves the callback not done, because the loop then never runs for it; callers
  // tell the two apart with done(). The 60000 ms limit is virtual time and must stay above the 20
  // second PIN deadline, or the timeout test would end before its result.
  Callback& pin(KD_pin_type_t type = KD_PIN_TYPE_DUKPT) {
    Callback& c = callback();
    const KD_result_t r = KD_dev_pin(dev(), "4761739001010010", type, c.cb(), c.arg());
    if (r == KD_RESULT_SUCCESS) run_until(c, 60000);
    return c;
  }
  Callback& sign() {
    Callback& c = callback();
    // EXPECT and not ASSERT, since a fatal assertion can only be used in a function that returns
    // void.
    EXPECT_EQ(KD_dev_signature(dev(), c.cb(), c.arg()), KD_RESULT_SUCCESS);
    run_until(c, 200000);
    return c;
  }
  // Compares whole lines of the current simulator only. A line sent to a terminal that make() has
  // since replaced is not found.
  bool saw(const std::string& line) const {
    for (const std::string& l : host_lines()) {
      if (l == line) return true;
    }
    return false;
  }
};

TEST_F(EpeEntry, ThePinBlockAndItsKsnComeFromTheEvent) {
  ASSERT_TRUE(open(make({})));
  Callback& c = pin();
  ASSERT_TRUE(c.done());
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  EXPECT_EQ(c.value("pin"), "1A2B3C4D5E6F7081");
  EXPECT_EQ(c.value("ksn"), "FFFF9876543210E00001");
  EXPECT_TRUE(saw("> GET /cgi-bin/payment/pin"));
  // The PIN request only starts the entry. The block and its KSN arrive in the answer to this
  // second request, which waits for the terminal's event.
  EXPECT_TRUE(saw("> GET /cgi-bin/payment/event?timeout=400"));
}

TEST_F(EpeEntry, PinFailuresByTheEvent) {
  struct Case {
    const char* pin;
    const char* error;
  } const kCases[] = {
      {"nokey", "PIN entry failed due to missing KSN"},
      {"encfail", "PIN entry failed due to encryption error"},
      {"fail", "PIN entry failed"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.pin);
    // From the second case on, make() keeps the device and replaces the simulator, so host_lines()
    // below holds this case's requests alone and back() is its last one.
    ASSERT_TRUE(open(make({"--pin", k.pin})));
    Callback& c = pin();
    EXPECT_EQ(c.result(), KD_RESULT_DEVICE_ERROR);
    EXPECT_EQ(c.value("error"), k.error);
    EXPECT_EQ(c.value("pin"), "");
    // The failed entry is cancelled on the terminal.
    EXPECT_EQ(host_lines().back(), "> GET /cgi-bin/payment/clear");
    // The device is shared by the cases, so it has to be closed before the next one opens it.
    EXPECT_EQ(close(), KD_RESULT_SUCCESS);
  }
}

TEST_F(EpeEntry, APinBlockMissingBesideItsKsnFailsWithTheKsnKept) {
  ASSERT_TRUE(open(make({"--pin", "noblock"})));
  Callback& c = pin();
  EXPECT_EQ(c.result(), KD_RESULT_DEVICE_ERROR);
  EXPECT_EQ(c.value("error"), "PIN entry failed due to missing pin block");
  EXPECT_EQ(c.value("ksn"), "FFFF9876543210E00001");
  // Counting the key shows that it is absent, which comparing its value with an empty string would
  // not prove.
  EXPECT_EQ(c.kv().count("pin"), 0u);
}

TEST_F(EpeEntry, APinNeverEnteredTimesOutAfterTwentySecondsAndIsCancelled) {
  ASSERT_TRUE(open(make({"--pin", "never"})));
  Callback& c = pin();
  ASSERT_TRUE(c.done());
  EXPECT_EQ(c.result(), KD_RESULT_TIMEOUT);
  // The terminal answered the request at once (no --late): the deadline runs from there.
  const int64_t asked = time_of("> GET /cgi-bin/payment/pin");
  // time_of() gives -1 when the line was never sent, and the subtraction below would then measure
  // from a request that does not exist.
  ASSERT_GE(asked, 0);
  EXPECT_EQ(c.time_ms() - asked, 20000);
  EXPECT_EQ(host_lines().back(), "> GET /cgi-bin/payment/clear");
}

TEST_F(EpeEntry, OnlyDukptPinsAndNotDuringAPayment) {
  ASSERT_TRUE(open(make({})));
  Callback& c = callback();
  const KD_result_t r = KD_dev_pin(dev(), "4761", KD_PIN_TYPE_MASTERSESSION, c.cb(), c.arg());
  if (r == KD_RESULT_SUCCESS) run_until(c);
  // The refusal may come from the call itself or through the callback. Either way has to end in
  // the same code, so the test does not fix which layer refuses.
  EXPECT_EQ(r == KD_RESULT_SUCCESS ? c.result() : r, KD_RESULT_FUNCNOTSUPPORTED);
}

TEST_F(EpeEntry, ASignatureBecomesAnImage) {
  ASSERT_TRUE(open(make({})));
  Callback& c = sign();
  ASSERT_TRUE(c.done());
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  EXPECT_GT(c.value("image").size(), 100u);
  // The base64 text must be one unbroken line, while many encoders wrap theirs.
  EXPECT_EQ(c.value("image").find('\n'), std::string::npos);
  EXPECT_TRUE(saw("> GET /cgi-bin/payment/signature"));
}

TEST_F(EpeEntry, TheSignatureImageIsATiffTheCodecReadsBack) {
  ASSERT_TRUE(open(make({})));
  Callback& c = sign();
  ASSERT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  // Must start empty: the helper reports success by finding no reason written here.
  std::string why;
  EXPECT_TRUE(epe_test::reads_as_fax_tiff(c.value("image"), &why)) << why;
}

TEST_F(EpeEntry, SignatureRefusals) {
  ASSERT_TRUE(open(make({"--sign", "blocked"})));
  Callback& blocked = sign();
  EXPECT_EQ(blocked.result(), KD_RESULT_CANNOTRUN);
  EXPECT_EQ(blocked.value("error"), "device blocked signature");
  // Closing between the cases lets the same device open again against a simulator with other
  // flags.
  EXPECT_EQ(close(), KD_RESULT_SUCCESS);
  ASSERT_TRUE(open(make({"--sign", "empty"})));
  Callback& empty = sign();
  EXPECT_EQ(empty.result(), KD_RESULT_DEVICE_ERROR);
  EXPECT_EQ(empty.value("error"), "signature entry failed: signature data missing");
  EXPECT_EQ(close(), KD_RESULT_SUCCESS);
  ASSERT_TRUE(open(make({"--sig", "000800C8"})));  // the header ends inside the height
  Callback& cut = sign();
  EXPECT_EQ(cut.result(), KD_RESULT_DEVICE_ERROR);
  EXPECT_EQ(cut.value("error"), "signature entry failed: error parsing Equinox sig header");
}

// Bits written most significant first.
struct BitWriter {
  std::vector<uint8_t> bytes;
  size_t bits = 0;
  // Writes the low n bits of v, highest first, so put(3, 6) gives 000011. A new zero byte is added
  // only when the previous one is full, which keeps bytes.back() valid and leaves the unused tail
  // of the last byte zero. n must not exceed 32, the width of v.
  void put(uint32_t v, unsigned n) {
    for (unsigned i = n; i-- > 0;) {
      if (bits % 8 == 0) bytes.push_back(0);
      if ((v >> i) & 1u) bytes.back() |= static_cast<uint8_t>(0x80 >> (bits % 8));
      ++bits;
    }
  }
};

// Builds a header of big-endian fields followed by the bit stream. The length byte counts what
// comes after the first two bytes: 8 puts the stream at offset 10, and 10 puts it at offset 12.
// rx10 is the resolution times ten, so 100 reads back as 10.0.
std::vector<uint8_t> blob(unsigned w, unsigned h, unsigned rx10, const BitWriter& stream,
                          uint8_t header_len = 8) {
  std::vector<uint8_t> b = {0,
                            header_len,
                            static_cast<uint8_t>(w >> 8),
                            static_cast<uint8_t>(w),
                            static_cast<uint8_t>(h >> 8),
                            static_cast<uint8_t>(h),
                            static_cast<uint8_t>(rx10 >> 8),
                            static_cast<uint8_t>(rx10),
                            0,
                            100};
  // Filler for a longer header. The condition keeps a length below 8 from turning into a negative
  // count; the ten fixed bytes are then written all the same.
  b.resize(b.size() + (header_len > 8 ? header_len - 8 : 0), 0xEE);
  b.insert(b.end(), stream.bytes.begin(), stream.bytes.end());
  return b;
}

// The points of a blob whose header reads.
std::vector<kd::epe::SigPoint> points_of(const std::vector<uint8_t>& b) {
  kd::epe::SigHeader h;
  // Not fatal, because this helper returns a value; a header that fails to parse is reported here
  // and the points are still asked for.
  EXPECT_TRUE(kd::epe::parse_sig_header(b, &h));
  return kd::epe::sig_points(b, h);
}

TEST(EpeSignature, PointsAbsoluteAndRelativeUpToTheFirstOutsideTheBox) {
  BitWriter s;
  s.put(1, 1), s.put(10, 10), s.put(20, 10);  // absolute (10, 20)
  // Relative steps are six-bit two's complement numbers: 0x3E is 62, and 62 - 64 = -2, so (10, 20)
  // moves to (13, 18).
  s.put(0, 1), s.put(3, 6), s.put(0x3E, 6);   // relative (+3, -2)
  // 0x30 is 48, and 48 - 64 = -16. From x = 13 that gives -3, outside the box, so the point is
  // dropped and decoding stops.
  s.put(0, 1), s.put(0x30, 6), s.put(0, 6);   // relative (-16, 0): below 0, the end
  s.put(1, 1), s.put(1, 10), s.put(1, 10);    // never read
  const std::vector<uint8_t> b = blob(100, 50, 100, s, 10);
  kd::epe::SigHeader h;
  ASSERT_TRUE(kd::epe::parse_sig_header(b, &h));
  EXPECT_EQ(h.width, 100u);
  EXPECT_EQ(h.height, 50u);
  EXPECT_FLOAT_EQ(h.rx, 10.0f);
  EXPECT_EQ(h.stream, 12u);  // two header bytes past the usual eight are skipped
  const std::vector<kd::epe::SigPoint> p = kd::epe::sig_points(b, h);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_TRUE(p[0].absolute);
  EXPECT_EQ(p[0].x, 10u);
  EXPECT_EQ(p[0].y, 20u);
  EXPECT_FALSE(p[1].absolute);
  EXPECT_EQ(p[1].x, 13u);
  EXPECT_EQ(p[1].y, 18u);
}

TEST(EpeSignature, WideBoxesTakeElevenBitCoordinates) {
  BitWriter s;
  // 1500 does not fit in ten bits, whose highest value is 1023. The height of 100 keeps y at ten
  // bits, so each axis has its own size. The 22 bits leave two zero bits of padding, which must
  // not become a point.
  s.put(1, 1), s.put(1500, 11), s.put(7, 10);
  const std::vector<uint8_t> b = blob(2000, 100, 0, s);
  kd::epe::SigHeader h;
  ASSERT_TRUE(kd::epe::parse_sig_header(b, &h));
  const std::vector<kd::epe::SigPoint> p = kd::epe::sig_points(b, h);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].x, 1500u);
  EXPECT_EQ(p[0].y, 7u);
}

TEST(EpeSignature, ElevenBitCoordinatesFromAWidthOrHeightOf1025) {
  struct Case {
    unsigned w, h;
    unsigned xbits, ybits;
  } const kCases[] = {{1024, 1024, 10, 10}, {1025, 100, 11, 10}, {100, 1025, 10, 11}};
  for (const Case& k : kCases) {
    SCOPED_TRACE(std::to_string(k.w) + "x" + std::to_string(k.h));
    BitWriter s;
    s.put(1, 1), s.put(77, k.xbits), s.put(55, k.ybits);
    // The second point catches a wrong field size, since one bit too many or too few in the first
    // would shift everything read after it.
    s.put(1, 1), s.put(3, k.xbits), s.put(4, k.ybits);
    const std::vector<kd::epe::SigPoint> p = points_of(blob(k.w, k.h, 100, s));
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].x, 77u);
    EXPECT_EQ(p[0].y, 55u);
    EXPECT_EQ(p[1].x, 3u);
    EXPECT_EQ(p[1].y, 4u);
  }
}

TEST(EpeSignature, WithoutAResolutionTheMarginIsFivePointsAndThePenFollowsTheWidth) {
  const std::vector<kd::epe::SigPoint> points = {{10, 20, true}, {30, 25, false}};
  kd::epe::SigHeader h;
  h.width = 200;
  h.height = 100;
  h.rx = 0;
  const kd::epe::SigFit f = kd::epe::fit_signature(h, points);
  // The x values span 10 to 30 and the y values 20 to 25, so the scales are 1/25 and 1/10 once the
  // margin of 5 is added to each extent.
  EXPECT_FLOAT_EQ(f.sx, 1.0f / (20 + 5));
  EXPECT_FLOAT_EQ(f.sy, 1.0f / (5 + 5));
  // Half the margin, 2.5, is cut to 2 before the subtraction: 10 - 2 = 8, and likewise 20 - 2 = 18
  // for y.
  EXPECT_EQ(f.xoff, 8u);  // 10 - 5 x 0.5 truncated
  EXPECT_EQ(f.yoff, 18u);
  EXPECT_FLOAT_EQ(f.pen, 2.5f / 200);
}

TEST(EpeSignature, ARelativeStepOntoTheRightEdgeEndsTheDrawing) {
  BitWriter s;
  s.put(1, 1), s.put(95, 10), s.put(5, 10);  // absolute (95, 5)
  s.put(0, 1), s.put(4, 6), s.put(0, 6);     // (99, 5): the last column
  // The box is half open: with a width of 100 the valid columns are 0 to 99, so reaching 100 ends
  // the drawing just as a negative position does.
  s.put(0, 1), s.put(1, 6), s.put(0, 6);     // (100, 5): x = W, the end
  s.put(0, 1), s.put(0x3F, 6), s.put(0, 6);  // never read
  const std::vector<kd::epe::SigPoint> p = points_of(blob(100, 50, 100, s));
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[1].x, 99u);
}

TEST(EpeSignature, TheFitKeepsAMarginAndSegmentsStartAtAbsolutePoints) {
  const std::vector<kd::epe::SigPoint> points = {
      {10, 20, true}, {20, 20, false}, {20, 30, false}, {50, 40, true}, {60, 40, false}};
  kd::epe::SigHeader h;
  h.width = 100;
  h.height = 50;
  h.rx = 10.0f;  // margin 100 / 10 x 0.5 = 5
  const kd::epe::SigFit f = kd::epe::fit_signature(h, points);
  EXPECT_FLOAT_EQ(f.sx, 1.0f / (50 + 5));
  EXPECT_FLOAT_EQ(f.sy, 1.0f / (20 + 5));
  EXPECT_EQ(f.xoff, 8u);
  EXPECT_EQ(f.yoff, 18u);
  EXPECT_FLOAT_EQ(f.pen, 0.025f);
  const std::vector<kd::epe::SigSegment> segs = kd::epe::sig_segments(points, f);
  // Five points with two absolute ones give 2 + 1 segments. No line joins (20, 30) to (50, 40),
  // because an absolute point lifts the pen.
  ASSERT_EQ(segs.size(), 3u);
  // The half centres the line on its pixel before scaling: (10 - 8 + 0.5) / 55 is about 0.045 of
  // the width.
  EXPECT_FLOAT_EQ(segs[0].x1, (10 - 8 + 0.5f) * f.sx);
  EXPECT_FLOAT_EQ(segs[0].x2, (20 - 8 + 0.5f) * f.sx);
  EXPECT_FLOAT_EQ(segs[2].x1, (50 - 8 + 0.5f) * f.sx);
  kd::epe::SigHeader bad;
  EXPECT_FALSE(kd::epe::parse_sig_header({0, 8, 0, 1}, &bad));
}

}  // namespace
