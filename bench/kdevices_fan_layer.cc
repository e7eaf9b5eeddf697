// The framed ACK/NAK layer's part of one terminal exchange: a request framed and written, the
// terminal's ACK and its 60-byte answer read, the answer's ACK written and the answer taken as
// a parser. The floor beside it copies the same bytes once each way.

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/msg/message_layer.h"
#include "kbase/buf.h"
#include "kbase/frame.h"
#include "kbase/parser.h"

namespace {

class CountingLink final : public kd::LayerLink {
 public:
  CountingLink() : unread_(K_buf_create(256)) {}
  ~CountingLink() { K_buf_destroy(unread_); }
  bool write(const uint8_t*, size_t len) override {
    written_ += len;
    return true;
  }
  bool has_write_data() override { return false; }
  void clear_write_data() override {}
  K_buf_t* unread() override { return unread_; }
  void start_op_timer(int64_t) override {}
  void log(KD_loglevel_t, const char*) override {}
  size_t written() const { return written_; }

 private:
  K_buf_t* unread_;
  size_t written_ = 0;
};

const std::string kRequest = std::string("23.INSERT SWIPE OR TAP\x1C") + "CARD.K3Z\x1C" + "1";
const std::string kAnswer = "23.0" + std::string(56, '7');

std::vector<uint8_t> ack_and_answer() {
  K_buf_t* b = K_buf_create(128);
  const uint8_t ack = kd::FanLayer::kAck;
  K_buf_add(b, &ack, 1);
  K_frame_write(b, kAnswer.data(), kAnswer.size());
  std::vector<uint8_t> out(K_buf_data(b), K_buf_data(b) + K_buf_len(b));
  K_buf_destroy(b);
  return out;
}

void BM_FanExchange(benchmark::State& state) {
  CountingLink link;
  kd::FanLayer fan(&link);
  const std::vector<uint8_t> in = ack_and_answer();
  for (auto _ : state) {
    fan.add_message(reinterpret_cast<const uint8_t*>(kRequest.data()), kRequest.size());
    K_buf_add(link.unread(), in.data(), in.size());
    fan.record_message();
    bool acked = false;
    K_parser_t* p = fan.get_message(&acked);
    benchmark::DoNotOptimize(p);
    K_parser_destroy(p);
  }
  benchmark::DoNotOptimize(link.written());
}
BENCHMARK(BM_FanExchange);

void BM_FanExchangeFloor(benchmark::State& state) {
  const std::vector<uint8_t> in = ack_and_answer();
  std::vector<uint8_t> out(kRequest.size() + 4), got(in.size());
  for (auto _ : state) {
    std::memcpy(out.data(), kRequest.data(), kRequest.size());
    std::memcpy(got.data(), in.data(), in.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::DoNotOptimize(got.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FanExchangeFloor);

}  // namespace
