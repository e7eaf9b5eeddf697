// The terminal's customer: the buttons pressed on 24. forms, the text keyed into 21. and 27.
// entries and 23. or 87. keyed card entries, the item chosen on a 35. list, and the signature
// drawn on a 20. prompt, kept as vector data in the variables 712 (block count) and 700-709.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "device.h"

namespace rbasim {
namespace {

constexpr char kEsc = 0x1B;

bool begins(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// The key a customer presses by default on each form.
char default_button(const std::string& form) {
  if (form == "HVCSEL.K3Z") return 'B';
  if (form == "HVAMTV.K3Z") return 'Y';
  return 'A';
}

char button_of(const std::string& fact, const std::string& form) {
  if (fact.empty()) return default_button(form);
  if (fact == "esc") return kEsc;
  if (fact == "cr") return '\r';
  return fact[0];
}

// What a customer keys by default at the terminal prompts it answers.
const std::pair<unsigned, const char*> kEntries[] = {
    {155, "123"}, {249, "12345"}, {251, "12345"}, {202, "5551234567"}, {235, "1"},
    {212, "customer@example.com"}, {16, "20"}, {19, "250"},
};

const char* default_entry(unsigned prompt) {
  for (const auto& [number, text] : kEntries) {
    if (number == prompt) return text;
  }
  return nullptr;
}

// A signature in the terminal's coordinates (y up): strokes of points.
std::vector<std::vector<std::pair<int, int>>> signature_strokes() {
  std::vector<std::vector<std::pair<int, int>>> strokes;
  std::vector<std::pair<int, int>> wave;
  for (int i = 0; i <= 40; ++i) wave.emplace_back(100 + i * 20, 600 + (i % 2) * 150);
  strokes.push_back(wave);
  std::vector<std::pair<int, int>> loop;
  const int dx[] = {0, 60, 90, 60, 0, -60, -90, -60, 0};
  const int dy[] = {90, 60, 0, -60, -90, -60, 0, 60, 90};
  for (int i = 0; i < 9; ++i) loop.emplace_back(700 + dx[i], 650 + dy[i]);
  strokes.push_back(loop);
  strokes.push_back({{80, 450}, {500, 440}, {980, 455}});
  strokes.push_back({{1200, 700}});  // a dot: one point, no line
  return strokes;
}

// A point as three bytes: the low nine bits of x and y.
void put_point(std::string* out, int x, int y) {
  const unsigned ux = static_cast<unsigned>(x) & 0x1FF;
  const unsigned uy = static_cast<unsigned>(y) & 0x1FF;
  out->push_back(static_cast<char>(0x20 + (ux >> 3)));
  out->push_back(static_cast<char>(0x20 + (uy >> 3)));
  out->push_back(static_cast<char>(0x20 + (((ux & 7) << 3) | (uy & 7))));
}

// The vector stream: a stroke begins with 0x60 and the high bits (9-10) of its first point,
// which follows absolute; the later points are deltas.
std::string vector_stream() {
  std::string out;
  for (const auto& stroke : signature_strokes()) {
    const auto [x0, y0] = stroke.front();
    out.push_back(static_cast<char>(0x60 | (((x0 >> 9) & 3) << 2) | ((y0 >> 9) & 3)));
    put_point(&out, x0 & 0x1FF, y0 & 0x1FF);
    for (size_t i = 1; i < stroke.size(); ++i) {
      put_point(&out, stroke[i].first - stroke[i - 1].first, stroke[i].second - stroke[i - 1].second);
    }
  }
  return out;
}

}  // namespace

std::optional<devsim::FramedPeer::Reply> Terminal::answer_prompt(const std::string& text) {
  const std::vector<std::string> fields = [&] {
    std::vector<std::string> parts;
    size_t at = 3;
    for (;;) {
      const size_t next = text.find(kFs, at);
      parts.push_back(text.substr(at, next == std::string::npos ? std::string::npos : next - at));
      if (next == std::string::npos) return parts;
      at = next + 1;
    }
  }();
  // An approval form plays its video and answers when it ends.
  if (begins(text, "24.HVAPPR")) {
    K_event_timer_start(video_timer_, std::atoll(facts_.video_ms.c_str()));
    return devsim::FramedPeer::Reply::kAck;
  }
  if (begins(text, "24.") && fields[0] != "MSG.K3Z") {
    // The holder of the debit card picks debit (A) on the card class form.
    const bool debit = facts_.button.empty() && fields[0] == "HVCSEL.K3Z" && payment_->debit_card();
    const bool choice =
        facts_.button.empty() && !facts_.choice.empty() && fields[0] == "HVASEL.K3Z";
    const char key = debit    ? 'A'
                     : choice ? facts_.choice[0]
                              : button_of(facts_.button, fields[0]);
    send(std::string("24.0") + key);
    return devsim::FramedPeer::Reply::kAck;
  }
  if (begins(text, "21.") || begins(text, "27.")) {
    const unsigned prompt =
        text.size() >= 11 ? static_cast<unsigned>(std::atoi(text.substr(8).c_str())) : 0;
    const char* fallback = default_entry(prompt);
    if (fallback == nullptr) return std::nullopt;  // a prompt this customer is not asked
    const std::string entry = facts_.entry.empty() ? fallback : facts_.entry;
    send(text.substr(0, 3) + (entry == "cancel" ? std::string("1") : "0" + entry));
    return devsim::FramedPeer::Reply::kAck;
  }
  if (begins(text, "35.")) {
    send(facts_.list == "cancel" ? std::string("35.2") : "35.0" + facts_.list);
    return devsim::FramedPeer::Reply::kAck;
  }
  // A keyed card entry: the form, the prompt and 'H' (keyed only).
  if ((begins(text, "23.") || begins(text, "87.")) && fields.size() >= 4 && fields[3] == "H") {
    const std::string id = text.substr(0, 3);
    send(facts_.keyed == "cancel" ? id + "2" : id + "0H" + facts_.keyed);
    return devsim::FramedPeer::Reply::kAck;
  }
  if (begins(text, "20.")) {
    if (facts_.sign == "cancel") {
      send("20.1");
      return devsim::FramedPeer::Reply::kAck;
    }
    const std::string stream = vector_stream();
    const size_t blocks = static_cast<size_t>(std::atoi(facts_.sig_blocks.c_str()));
    variables_[712] = std::to_string(blocks);
    const size_t stored = std::min<size_t>(blocks, 10);
    for (size_t i = 0; i < stored; ++i) {
      const size_t from = stream.size() * i / stored;
      const size_t to = stream.size() * (i + 1) / stored;
      variables_[static_cast<uint32_t>(700 + i)] = stream.substr(from, to - from);
    }
    send("20.0");
    return devsim::FramedPeer::Reply::kAck;
  }
  return std::nullopt;
}

}  // namespace rbasim
