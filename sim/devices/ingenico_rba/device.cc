// The simulated Ingenico terminal.

#include "device.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <span>

namespace rbasim {
namespace {

constexpr uint8_t kReportMark = 0x02;

// Answers by message id: the prefix of the host's message and the terminal's reply.
struct Answer {
  const char* prefix;
  std::string (*reply)(const Facts& f);
};
const Answer kAnswers[] = {
    {"00.", [](const Facts&) { return std::string("00."); }},
    {"11.", [](const Facts& f) { return "11." + f.status; }},
};

bool starts_with(const std::vector<uint8_t>& bytes, const char* prefix) {
  const size_t n = std::strlen(prefix);
  return bytes.size() >= n && std::memcmp(bytes.data(), prefix, n) == 0;
}

std::span<const uint8_t> span_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::vector<std::vector<uint8_t>> to_reports(const std::vector<uint8_t>& stream, size_t size) {
  std::vector<std::vector<uint8_t>> out;
  const size_t room = size - 2;
  for (size_t at = 0; at < stream.size(); at += room) {
    const size_t n = std::min(room, stream.size() - at);
    std::vector<uint8_t> r(size, 0);
    r[0] = kReportMark;
    r[1] = static_cast<uint8_t>(n);
    std::memcpy(r.data() + 2, stream.data() + at, n);
    out.push_back(std::move(r));
  }
  return out;
}

bool from_reports(std::vector<uint8_t>* reports, size_t size, std::vector<uint8_t>* stream) {
  while (reports->size() >= size) {
    const size_t n = (*reports)[1];
    if (n == 0 || n > size - 2) {
      reports->erase(reports->begin(), reports->begin() + static_cast<std::ptrdiff_t>(size));
      return false;
    }
    stream->insert(stream->end(), reports->begin() + 2, reports->begin() + 2 + n);
    reports->erase(reports->begin(), reports->begin() + static_cast<std::ptrdiff_t>(size));
  }
  return true;
}

// The report codec as an endpoint of its own, so that the framed peer sees a byte stream.
class Terminal::HidWire : public devsim::Endpoint {
 public:
  HidWire(devsim::Endpoint* below, size_t size) : Endpoint(below->loop()), below_(below), size_(size) {
    below_->set_handler([this](devsim::Endpoint&, std::span<const uint8_t> bytes) {
      pending_.insert(pending_.end(), bytes.begin(), bytes.end());
      std::vector<uint8_t> stream;
      if (!from_reports(&pending_, size_, &stream)) ++bad_reports_;
      if (!stream.empty()) deliver(stream);
    });
  }
  void disconnect() override { below_->disconnect(); }
  bool connected() const override { return below_->connected(); }
  bool send_report(const std::vector<uint8_t>& report) { return below_->send(report); }

 private:
  bool write(std::span<const uint8_t> bytes) override {
    bool ok = true;
    for (const auto& r : to_reports({bytes.begin(), bytes.end()}, size_)) ok = below_->send(r) && ok;
    return ok;
  }
  devsim::Endpoint* below_;
  size_t size_;
  std::vector<uint8_t> pending_;
  size_t bad_reports_ = 0;
};

Terminal::Terminal(devsim::Endpoint* ep, Facts facts, size_t hid_report)
    : ep_(ep), facts_(std::move(facts)), report_(hid_report) {
  if (hid_report > 2) hid_ = std::make_unique<HidWire>(ep, hid_report);
  wire_ = hid_ != nullptr ? static_cast<devsim::Endpoint*>(hid_.get()) : ep_;
  peer_ = std::make_unique<devsim::FramedPeer>(wire_);
  peer_->set_transcript(&transcript_);
  rules_ = std::make_unique<devsim::RuleResponder>(peer_.get(), wire_, &scenario_);
  peer_->set_frame_handler([this](const devsim::FramedPeer::Frame& f) {
    if (auto r = rules_->answer(f)) return *r;
    return answer(f);
  });
}

// What still arrives after the terminal is gone reaches no handler of its.
Terminal::~Terminal() { ep_->set_handler(nullptr); }

void Terminal::send(const std::string& payload) { peer_->send_message(payload); }

void Terminal::send_unsolicited(const std::string& payload) { peer_->send_frame(payload); }

void Terminal::send_garbage(const std::vector<uint8_t>& bytes) { wire_->send(bytes); }

void Terminal::send_bad_lrc(const std::string& payload) {
  std::vector<uint8_t> frame = devsim::FramedPeer::frame_of(span_of(payload));
  frame.back() ^= 0x5A;
  wire_->send(frame);
}

void Terminal::send_split(const std::string& payload, size_t at) {
  const std::vector<uint8_t> frame = devsim::FramedPeer::frame_of(span_of(payload));
  at = std::min(at, frame.size());
  wire_->send(std::span(frame).first(at));
  wire_->send(std::span(frame).subspan(at));
}

void Terminal::send_bad_report(uint8_t count) {
  if (hid_ == nullptr) return;
  std::vector<uint8_t> r(report_, 0);
  r[0] = kReportMark;
  r[1] = count;
  hid_->send_report(r);
}

devsim::FramedPeer::Reply Terminal::answer(const devsim::FramedPeer::Frame& f) {
  using Reply = devsim::FramedPeer::Reply;
  // 28.90 + six digits + value: a terminal variable.
  if (starts_with(f.payload, "28.90") && f.payload.size() >= 11) {
    const std::string id(f.payload.begin() + 5, f.payload.begin() + 11);
    variables_[static_cast<uint32_t>(std::strtoul(id.c_str(), nullptr, 10))] =
        std::string(f.payload.begin() + 11, f.payload.end());
    return Reply::kAck;
  }
  for (const Answer& a : kAnswers) {
    if (starts_with(f.payload, a.prefix)) {
      send(a.reply(facts_));
      return Reply::kAck;
    }
  }
  return Reply::kAck;
}

}  // namespace rbasim
