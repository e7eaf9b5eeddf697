// Ingenico RBA messages framed and read back: a 23. card request and a 300-byte 33.03 EMV reply
// each go through the frame writer, the frame reader, the id reader and the field reader.
// The floor beside them copies the same bytes and XORs their LRC; the ratio ours / floor is the
// figure that matters (0.2 or more).

#include <benchmark/benchmark.h>

#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "drivers/ingenico_rba/messages.h"
#include "kbase/buf.h"
#include "kbase/frame.h"

namespace {

std::string request_23() {
  return std::string("23.INSERT SWIPE OR TAP\x1C" "CARD.K3Z\x1C" "1\x1C" "MCT");
}

// A 33.03 reply of tag items, 300 bytes.
std::string reply_33() {
  std::string r = "33.03.0000";
  const char* items[] = {"T9F02:06:h000000001234", "T9F03:06:h000000000000", "T5F2A:02:h0840",
                         "T9F1A:02:h0840", "T9C:01:h00", "T9F37:04:hA1B2C3D4", "T95:05:h0000008000",
                         "T9A:03:h261217", "T82:02:h1980", "T9F36:02:h0012",
                         "T9F26:08:h1122334455667788", "T9F10:07:h06010A03A00000"};
  size_t i = 0;
  while (r.size() < 300) {
    r += '\x1C';
    r += items[i++ % (sizeof items / sizeof items[0])];
  }
  r.resize(300);
  return r;
}

void round_trip(benchmark::State& state, const std::string& payload) {
  K_buf_t* out = K_buf_create(payload.size() + 8);
  size_t fields = 0;
  for (auto _ : state) {
    K_buf_clear(out);
    K_frame_write(out, payload.data(), payload.size());
    K_frame_t f;
    if (K_frame_read(K_buf_data(out), K_buf_len(out), &f) != K_FRAME_COMPLETE) state.SkipWithError("frame");
    size_t body = 0;
    const std::span<const uint8_t> p(f.payload, f.payload_len);
    if (kd::rba::read_id(p, &body) < 0) state.SkipWithError("id");
    const std::string_view text(reinterpret_cast<const char*>(f.payload) + body, f.payload_len - body);
    kd::rba::FieldReader r(text, kd::rba::kFs);
    std::string_view field;
    while (r.next(&field)) fields += field.size();
    benchmark::DoNotOptimize(fields);
  }
  K_buf_destroy(out);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(payload.size()));
}

void copy_lrc(benchmark::State& state, const std::string& payload) {
  std::vector<uint8_t> buf(payload.size() + 3);
  for (auto _ : state) {
    std::memcpy(buf.data() + 1, payload.data(), payload.size());
    uint8_t lrc = 0x03;
    for (size_t i = 1; i <= payload.size(); ++i) lrc ^= buf[i];
    buf.back() = lrc;
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(payload.size()));
}

void BM_RbaCodec_Request23(benchmark::State& state) { round_trip(state, request_23()); }
void BM_RbaCodec_Request23_MemcpyLrc(benchmark::State& state) { copy_lrc(state, request_23()); }
void BM_RbaCodec_Reply33(benchmark::State& state) { round_trip(state, reply_33()); }
void BM_RbaCodec_Reply33_MemcpyLrc(benchmark::State& state) { copy_lrc(state, reply_33()); }

}  // namespace

BENCHMARK(BM_RbaCodec_Request23);
BENCHMARK(BM_RbaCodec_Request23_MemcpyLrc);
BENCHMARK(BM_RbaCodec_Reply33);
BENCHMARK(BM_RbaCodec_Reply33_MemcpyLrc);
