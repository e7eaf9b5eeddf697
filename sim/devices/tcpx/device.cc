// The simulated TCPX terminal.

#include "device.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "codec.h"
#include "kbase/card_mask.hpp"

namespace tcpxsim {
namespace {

using Reply = devsim::FramedPeer::Reply;

constexpr int64_t kRestartMs = 100;  // a rebooting terminal goes away this long after its answer
constexpr size_t kKeyAnswerField = 26;
constexpr size_t kSerialField = 16;
constexpr size_t kLoadidField = 64;
// A load id read back is padded with NUL to kLoadidField, then with '0' up to this length.
constexpr size_t kLoadidRecord = 300;
constexpr size_t kVersionData = 16;
constexpr uint8_t kScodeVersions = 19;
constexpr uint8_t kScodeInit = 0;
constexpr uint8_t kScodeStop = 17;
constexpr uint8_t kScodeClessStart = 25;
constexpr uint8_t kScodeStart = 2;
constexpr uint8_t kScodeSelectApp = 3;
constexpr uint8_t kScodeLanguage = 5;
constexpr uint8_t kScodeAmount = 6;
constexpr uint8_t kScodeConfirm = 7;
constexpr uint8_t kScodeCallBack = 18;
constexpr uint8_t kScodeOnlinePin = 8;
constexpr uint8_t kScodeReleaseSsa = 9;
constexpr uint8_t kScodePreviousAmount = 10;
constexpr uint8_t kScodeGoOnline = 14;
constexpr uint8_t kScodeCvmList = 20;
constexpr uint8_t kScodePhoneMessage = 32;
constexpr uint8_t kRcodeApproved = 2;
constexpr uint8_t kRcodeDeclined = 3;
constexpr uint8_t kRcodeOfflinePinOk = 12;
constexpr uint8_t kRcodePhoneTapped = 19;
constexpr uint8_t kRcodeNoAidMatch = 0x9D;
constexpr uint8_t kRcodeCardBlocked = 0xA3;
constexpr uint8_t kStartStep = 3;
constexpr uint8_t kInsertWait = 7;
constexpr uint8_t kScodeTapped = kScodeGoOnline;  // the engine's first request after a tap
// Sent as the rcode of requests that report no result.
constexpr uint8_t kRcodeNone = 0xFF;
constexpr uint8_t kRcodeOk = 1;
constexpr uint8_t kRcodeFail = 0xA1;
constexpr uint8_t kRcodeNotInit = 0xA4;
constexpr uint8_t kSyncAlreadyOpen = 7;
constexpr uint8_t kSyncNotOpen = 3;
constexpr uint8_t kStatusClosed = 4;
constexpr uint8_t kCancelWait = 18;
constexpr uint8_t kRemovalWait = 12;
constexpr uint8_t kSwipeWait = 4;
constexpr uint8_t kHybridWait = 5;
constexpr uint8_t kCardWait = 3;
constexpr uint8_t kRemoveText = 16;

// A view, not a copy: the string has to outlive the span.
std::span<const uint8_t> span_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// "F0." / "F1." and the packed bytes.
std::string binary(const std::string& id, std::span<const uint8_t> data) {
  return id + "." + pack(data);
}

// A transcript line of a binary message decoded, its card numbers masked as the host masks
// them; of the text messages only the keyed entry's answer carries card data.
void rewrite(std::string* text) {
  // The whole answer is replaced by its byte count, since the account number stands in it as plain
  // text.
  if (text->rfind("< 6K.0", 0) == 0 && text->size() > 6) {
    *text = "< 6K.0<" + std::to_string(text->size() - 6) + " bytes>";
    return;
  }
  for (const char* side : {"> ", "< "}) {
    for (const char* id : {"F0.", "F1."}) {
      if (text->rfind(std::string(side) + id, 0) != 0) continue;
      std::vector<uint8_t> bytes;
      // Five characters are skipped: the side mark, its space, the id and the dot. A line that
      // cannot be converted back is left as it was.
      if (!devsim::from_notation(text->substr(5), &bytes).ok()) return;
      *text = side + describe(std::string(id, 2), unpack(bytes), side[0] == '>');
      if (std::string masked; k::mask_card_numbers(*text, &masked)) *text = std::move(masked);
      return;
    }
  }
}

}  // namespace

// The three timers fire once per start and carry this object as their argument. peer_ has to exist
// before use_transcript() and the rule responder, which both use it. For an incoming frame the
// scenario's rules come first; when one answers, answer() does not run, so the state it keeps
// (waits, session, arming) stays as it was.
Terminal::Terminal(devsim::Endpoint* ep, Facts facts) : ep_(ep), facts_(std::move(facts)) {
  drop_timer_ = K_event_timer_add(ep_->loop(), &Terminal::on_drop, this);
  K_event_timer_set_firecount(drop_timer_, 1);
  present_timer_ = K_event_timer_add(ep_->loop(), &Terminal::on_present, this);
  K_event_timer_set_firecount(present_timer_, 1);
  remove_timer_ = K_event_timer_add(ep_->loop(), &Terminal::on_remove, this);
  K_event_timer_set_firecount(remove_timer_, 1);
  peer_ = std::make_unique<devsim::FramedPeer>(ep_);
  use_transcript(&transcript_);
  rules_ = std::make_unique<devsim::RuleResponder>(peer_.get(), ep_, &scenario_);
  peer_->set_frame_handler([this](const devsim::FramedPeer::Frame& f) {
    if (auto r = rules_->answer(f)) return *r;
    return answer(f);
  });
}

// The timers hold a pointer to this object, so they must be gone before it is.
Terminal::~Terminal() {
  K_event_timer_remove(drop_timer_);
  K_event_timer_remove(present_timer_);
  K_event_timer_remove(remove_timer_);
  ep_->set_handler(nullptr);
}

// Installs the mask before the peer gets the transcript, so that no line is recorded without it.
void Terminal::use_transcript(devsim::Transcript* t) {
  t->set_mask(&rewrite);
  peer_->set_transcript(t);
}

// Ends the restart begun by an "ER" message, whose answer was sent kRestartMs earlier.
void Terminal::on_drop(K_event_loop_t*, int, K_io_t*, void* arg) {
  static_cast<Terminal*>(arg)->ep_->disconnect();
}

void Terminal::on_present(K_event_loop_t*, int, K_io_t*, void* arg) {
  static_cast<Terminal*>(arg)->present_card();
}

void Terminal::on_remove(K_event_loop_t*, int, K_io_t*, void* arg) {
  static_cast<Terminal*>(arg)->take_card_out();
}

// Splits the card fact at its commas: "tap,chip" gives two cards, presented in that order. An
// empty fact gives one empty entry, which matches no kind of card.
std::vector<std::string> Terminal::cards() const {
  std::vector<std::string> out;
  for (size_t at = 0; at <= facts_.card.size();) {
    const size_t comma = std::min(facts_.card.find(',', at), facts_.card.size());
    out.push_back(facts_.card.substr(at, comma - at));
    at = comma + 1;
  }
  return out;
}

// card_at_ counts the cards already used. Past the end of the list the answer is "none", which
// present_card() never accepts.
std::string Terminal::current_card() const {
  const std::vector<std::string> all = cards();
  return card_at_ < all.size() ? all[card_at_] : "none";
}

// F0 and F1 bodies are packed here, so callers pass raw bytes; other ids are sent with their data
// as it stands.
void Terminal::send(const std::string& id, std::span<const uint8_t> data) {
  peer_->send_message(id == "F0" || id == "F1" ? binary(id, data)
                                               : id + "." + std::string(data.begin(), data.end()));
}

void Terminal::send_text(const std::string& message) { peer_->send_message(message); }

void Terminal::send_unsolicited(const std::string& message) { peer_->send_frame(message); }

void Terminal::send_bad_lrc(const std::string& message) {
  std::vector<uint8_t> frame = devsim::FramedPeer::frame_of(span_of(message));
  // XOR with a nonzero value always changes the frame's last byte, so it no longer matches the
  // message. The frame goes straight to the endpoint, past the peer.
  frame.back() ^= 0x5A;
  ep_->send(frame);
}

void Terminal::send_twice(const std::string& message) {
  peer_->send_message(message);
  peer_->send_message(message);
}

// Joins two complete frames into one buffer, so the receiver has to find the boundary between them
// itself.
void Terminal::send_two_in_one_write(const std::string& first, const std::string& second) {
  std::vector<uint8_t> bytes = devsim::FramedPeer::frame_of(span_of(first));
  const std::vector<uint8_t> more = devsim::FramedPeer::frame_of(span_of(second));
  bytes.insert(bytes.end(), more.begin(), more.end());
  ep_->send(bytes);
}

void Terminal::send_split(const std::string& message, size_t at) {
  const std::vector<uint8_t> frame = devsim::FramedPeer::frame_of(span_of(message));
  // An offset past the end is cut to the frame's size, which leaves the second piece empty.
  at = std::min(at, frame.size());
  ep_->send(std::span(frame).first(at));
  ep_->send(std::span(frame).subspan(at));
}

// Unlike the other EMV messages sent here, this one has a nonzero status, and both scode and rcode
// are 0xFF. answer_vega() sends it ahead of the close answer when closing tags are configured.
void Terminal::send_session_closed(std::span<const uint8_t> tlvs) {
  send("F1", emv_request(seq_++, kStatusClosed, 0xFF, 0xFF, tlvs));
}

// Replaces the whole card list by "out", which no reader accepts, and empties inserted_, so
// answer_vega() stops running engine steps. The host hears of it only if it was waiting for the
// removal; otherwise the card goes silently.
void Terminal::take_card_out() {
  facts_.card = "out";
  card_at_ = 0;
  inserted_.clear();
  if (!removal_pending_) return;
  removal_pending_ = false;
  send("F0", card_answer(7, 0));
}

// Takes the two-character id, skips the separator and dispatches. Binary ids are unpacked and go
// to answer_card() or answer_vega(); the rest are matched as text, in order. A message that
// matches nothing is still acknowledged, without an answer.
Reply Terminal::answer(const devsim::FramedPeer::Frame& f) {
  const std::string text(f.payload.begin(), f.payload.end());
  const std::string id = text.substr(0, 2);
  const std::string body = text.size() > 3 ? text.substr(3) : std::string();
  if (id == "F0" || id == "F1") {
    const std::vector<uint8_t> bytes = unpack(span_of(body));
    return id == "F0" ? answer_card(bytes) : answer_vega(bytes);
  }
  if (text == "5D.0") {
    std::string field = "TPX/" + facts_.appver + "/";
    // Padding sets a minimum width and does not cut a longer value: with appver "1.0" the field is
    // "TPX/1.0/" and 18 zeros. The key type follows it.
    field.resize(std::max(field.size(), kKeyAnswerField), '0');
    send_text("5D.0" + field + facts_.keytype);
  } else if (text == "51.S") {
    std::string serial = facts_.serial;
    serial.resize(std::max(serial.size(), kSerialField), ' ');
    send_text("51.0S" + serial);
  } else if (text == "5D.5") {
    if (facts_.cless == "fail") {
      send_text("5D.1");
    } else {
      send_text(facts_.cless == "yes" ? "5D.00C" : "5D.000");
    }
  } else if (id == "60" && body == "2FF") {
    // With the id cleared, the next "60.0" is answered "60.1" until a new record is written.
    facts_.loadid.clear();
    send_text("60.0");
  } else if (id == "60" && body.rfind("1", 0) == 0) {
    loadid_record_ = body.substr(1);
    // The id ends at the first NUL of the record; without one the whole record is the id.
    facts_.loadid = loadid_record_.substr(0, loadid_record_.find('\0'));
    send_text("60.0");
  } else if (text == "60.0") {
    if (facts_.loadid.empty()) {
      send_text("60.1");
    } else {
      std::string record = facts_.loadid;
      record.resize(std::max(record.size(), kLoadidField), '\0');
      record.resize(std::max(record.size(), kLoadidRecord), '0');
      send_text("60.0" + record);
    }
  } else if (text == "5D.3") {
    send_text("5D.00" + facts_.model);
  } else if (id == "50") {
    // Ends a plain swipe wait only; a hybrid wait stays open until a card or a cancel ends it.
    if (swipe_wait_ == kSwipeWait) swipe_wait_ = 0;
    // Also reached for a "58" whose body does not begin with "A" later in this chain, so the order
    // of the branches there matters; this one just confirms.
    send_text("50.0");
  } else if (id == "6C" || id == "69" || id == "6K" || id == "56" || id == "68" || id == "40" ||
             id == "6E" || id == "6G" || (id == "58" && body.rfind("A", 0) == 0)) {
    answer_prompt(id, body);
  } else if (id == "58" || id == "5B") {
    send_text(id + ".0");
  } else if (id == "6U") {
    send_text(facts_.bitmap == "yes" ? "6U.0" : "6U.3");
  } else if (id == "6T") {
    clock_ = body.size() > 1 ? body.substr(1) : std::string();
    send_text("6T.0");
  } else if (id == "ER") {
    send_text("ER.0");
    // The delay lets the answer go out before on_drop() closes the connection.
    K_event_timer_start(drop_timer_, kRestartMs);
  }
  return Reply::kAck;
}

// Returns the entry at *used and moves on, so successive prompts take successive entries. The
// result is empty once the list is used up. An empty entry is consumed too: with "1,,2" the second
// prompt gets nothing and the third gets "2".
std::string Terminal::next_of(const std::string& list, size_t* used) {
  std::vector<std::string> items;
  for (size_t at = 0; !list.empty() && at <= list.size();) {
    const size_t comma = std::min(list.find(',', at), list.size());
    items.push_back(list.substr(at, comma - at));
    at = comma + 1;
  }
  return *used < items.size() ? items[(*used)++] : std::string();
}

// Plays the customer and the key functions from the facts. Where the matching menu, key, input,
// keyed or PIN fact has nothing to give, no answer is sent and the host's prompt stays open.
void Terminal::answer_prompt(const std::string& id, const std::string& body) {
  if (id == "6C") {
    const std::string m = next_of(facts_.menu, &menus_used_);
    if (m.empty()) return;
    if (m == "back" || m == "cancel" || m == "timeout") {
      send_text(std::string("6C.") + (m == "back" ? "4" : m == "cancel" ? "3" : "5"));
      return;
    }
    const size_t colon = m.find(':');
    // An entry is a choice with an optional decimal tag after a colon. The choice is padded to two
    // digits and the tag becomes four hex digits: "2:300" is answered "6C.002012C".
    std::string n = m.substr(0, colon);
    if (n.size() < 2) n.insert(0, 2 - n.size(), '0');
    std::string reply = "6C.0" + n;
    if (colon != std::string::npos) {
      const unsigned long tag = std::strtoul(m.c_str() + colon + 1, nullptr, 10);
      char buf[8];
      std::snprintf(buf, sizeof buf, "%04lX", tag & 0xFFFF);
      reply += buf;
    }
    send_text(reply);
  } else if (id == "58") {
    // A customer who presents a card presses no key.
    if (body.rfind("A040", 0) == 0 && card_at_ == 0) {
      const long after = std::atol(facts_.card_after_ms.c_str());
      if (after > 0) {
        K_event_timer_start(present_timer_, after);
      } else if (present_card()) {
        return;
      }
    }
    const std::string k = next_of(facts_.key, &keys_used_);
    if (!k.empty()) send_text("58.0" + k);
  } else if (id == "56") {
    send_text("56.0");
  } else if (id == "68") {
    const std::string in = next_of(facts_.input, &inputs_used_);
    if (in.empty()) return;
    if (in == "empty") {
      send_text("68.0");
    } else if (in.rfind("status=", 0) == 0) {
      send_text("68." + in.substr(7));
    } else {
      send_text("68.0" + in);
    }
  } else if (id == "6K") {
    // This fact is not used up: each keyed entry gets the same answer. It is an account with an
    // optional expiry after a comma, or "status=" and the status to send.
    const std::string& k = facts_.keyed;
    if (k.empty()) return;
    if (k.rfind("status=", 0) == 0) {
      send_text("6K." + k.substr(7));
      return;
    }
    const size_t comma = k.find(',');
    const std::string account = k.substr(0, comma);
    const std::string expiry = comma == std::string::npos ? "0000" : k.substr(comma + 1);
    char len[4];
    // The modulus keeps the length at two digits, which fit the four-byte buffer with its
    // terminator.
    std::snprintf(len, sizeof len, "%02zu", account.size() % 100);
    send_text("6K.0" + std::string(13, '0') + expiry + std::string(5, '0') + len + account);
  } else if (id == "69") {
    const std::string& p = facts_.pin;
    // The first PIN prompt is answered as "back" once; after that the pin fact decides.
    if (facts_.cvm == "online-back" && !pin_backed_) {
      pin_backed_ = true;
      send_text("69.4");
    } else if (p == "ok") {
      send_text("69.000" + std::string("0123456789ABCDEF"));
    } else if (!p.empty()) {
      // Any other value, such as "error", is sent as status 2.
      const char* status = p == "back"      ? "4"
                           : p == "bypass"  ? "6"
                           : p == "cancel"  ? "3"
                           : p == "timeout" ? "5"
                                            : "2";
      send_text(std::string("69.") + status);
    }
  } else if (id == "40") {
    send_text("40." + facts_.key_load);
  } else if (id == "6E" || id == "6G") {
    // The block number and the last block's; the answer follows the last block.
    if (body.size() < 4) return;
    const unsigned long block = std::strtoul(body.substr(0, 2).c_str(), nullptr, 16);
    const unsigned long last = std::strtoul(body.substr(2, 2).c_str(), nullptr, 16);
    // Noted at block 0, before the test for the last block, so that a message of a single block
    // ("0000") is handled as well.
    if (block == 0) mac_verify_ = id == "6G";
    if (block != last) return;
    const std::string rid = mac_verify_ ? "6G." : "6E.";
    const std::string& m = facts_.mac;
    if (m == "ok") {
      // A verification returns just its result, whereas a generation appends the configured value
      // after the status.
      send_text(mac_verify_ ? rid + "00" : rid + "0" + facts_.mac_value);
    } else if (m == "mismatch") {
      send_text(rid + "01");
    } else {
      send_text(rid + m);
    }
  }
}

// Offers the current card to whichever reader is waiting and returns true if it was taken. On
// false nothing has changed, so the same card can be offered again later.
bool Terminal::present_card() {
  const std::string card = current_card();
  if ((card == "tap" || card == "tapmsd") && armed_) {
    tap();
    return true;
  }
  if ((card == "chip" || card == "noaid") && (insert_wait_ || swipe_wait_ == kHybridWait)) {
    // card_at_ moves on to the next card, so the inserted one is remembered here. engine_step()
    // tells "noaid" from "chip" by it.
    inserted_ = card;
    ++card_at_;
    // Without an insert wait, the chip card has met a hybrid wait. That wait ends with status 1
    // and no track data.
    if (!insert_wait_) {
      swipe_wait_ = 0;
      send("F0", card_answer(kHybridWait, 1));
      return true;
    }
    insert_wait_ = false;
    // Three forms: "bin:" sends status 0 and the next character as data, "x" introduces a hex
    // status, and otherwise the first character itself is the status. So "0" sends byte 0x30,
    // while "x0" sends byte 0.
    const std::string& st = facts_.insert_status;
    if (st.rfind("bin:", 0) == 0 && st.size() > 4) {
      const uint8_t data[] = {0, static_cast<uint8_t>(st[4])};
      send("F0", card_answer(kInsertWait, 0, data));
    } else if (st.rfind("x", 0) == 0 && st.size() > 1) {
      send("F0", card_answer(kInsertWait,
                             static_cast<uint8_t>(std::strtoul(st.c_str() + 1, nullptr, 16))));
    } else {
      send("F0", card_answer(kInsertWait, st.empty() ? '0' : static_cast<uint8_t>(st[0])));
    }
    return true;
  }
  if (card != "swipe" || swipe_wait_ == 0) return false;
  ++card_at_;
  // Track 2 as 4-bit values, track 1 as 6-bit values, each with its length; track 2 first.
  std::vector<uint8_t> data;
  if (swipe_wait_ == kHybridWait) data.push_back(0);  // the MSR status follows the answer's
  data.push_back(static_cast<uint8_t>(facts_.track2.size()));
  // The offset turns '5' into 5 and the '=' separator into 0x0D.
  for (char c : facts_.track2) data.push_back(static_cast<uint8_t>((c - 0x30) & 0x0F));
  data.push_back(0);
  data.push_back(static_cast<uint8_t>(facts_.track1.size()));
  // Track 1 characters start at the space, so 'B' (0x42) is sent as 0x22.
  for (char c : facts_.track1) data.push_back(static_cast<uint8_t>((c - 0x20) & 0x3F));
  send("F0", card_answer(swipe_wait_, 0, data));
  // Cleared after the answer, which uses the wait's kind as its type.
  swipe_wait_ = 0;
  return true;
}

// The armed reader reports the tap; a phone first asks its owner to look at it, and is tapped
// again once the reader is armed again.
void Terminal::tap() {
  // One arming serves one tap; the host has to start the reader again for another.
  armed_ = false;
  if (facts_.phone_tap == "yes") {
    // The phone asks once. card_at_ stays put, so the second tap presents the same card, and
    // retap_ makes answer_vega() tap as soon as the reader is armed again.
    facts_.phone_tap = "no";
    retap_ = true;
    send("F1", emv_request(seq_++, 0, kScodeStop, kRcodePhoneTapped, tap_tags()));
    return;
  }
  // Collected before card_at_ moves on, because tap_tags() looks at the current card to choose
  // between EMV and magnetic stripe.
  const std::vector<uint8_t> tags = tap_tags();
  ++card_at_;
  send("F1", emv_request(seq_++, 0, kScodeTapped, kRcodeNone, tags));
}

// Starts, cancels and answers the card waits. A swipe or insert wait gets no F0 answer here; that
// comes from present_card() once a card arrives. Bytes 2 and 5 select the case, so anything
// shorter than six bytes is acknowledged and dropped.
Reply Terminal::answer_card(std::span<const uint8_t> b) {
  if (b.size() < 6) return Reply::kAck;
  const uint8_t type = b[2], sub = b[5];
  if ((type == kSwipeWait || type == kHybridWait) && sub == kCardWait) {
    // Holds the message type itself, which later serves as the type of the card's answer.
    swipe_wait_ = type;
    // A later card is presented once the wait is acknowledged.
    if (card_at_ > 0) K_event_timer_start(present_timer_, 0);
  } else if (type == kInsertWait && sub == kInsertWait) {
    insert_wait_ = true;
    if (card_at_ > 0) K_event_timer_start(present_timer_, 0);
  } else if (type == kHybridWait && sub == kRemoveText) {
    send("F0", card_answer(type, 0));
  } else if (sub == kCancelWait) {
    // A cancel ends just the wait of its own type, but any pending removal is dropped whichever
    // type is cancelled. It is answered even if nothing was waiting.
    if (type == swipe_wait_) swipe_wait_ = 0;
    if (type == kInsertWait) insert_wait_ = false;
    removal_pending_ = false;
    send("F0", card_answer(type, 0));
  } else if (type == 7 && sub == kRemovalWait) {
    // Only a card in the chip reader has to be taken out.
    if (facts_.card != "in" && inserted_.empty()) {
      send("F0", card_answer(7, 0));
    } else {
      // The answer is now owed by take_card_out(). Without a positive delay no timer runs, and the
      // wait lasts until that method is called or the wait is cancelled.
      removal_pending_ = true;
      const long after = std::atol(facts_.remove_after_ms.c_str());
      if (after > 0) K_event_timer_start(remove_timer_, after);
    }
  }
  return Reply::kAck;
}

namespace {

// Tag and length take two bytes each, high byte first, so a one-byte tag gets a leading zero: 4F
// with seven bytes begins 00 4F 00 07.
void add_tlv(std::vector<uint8_t>* out, uint16_t tag, std::span<const uint8_t> value) {
  const size_t n = value.size();
  out->insert(out->end(), {static_cast<uint8_t>(tag >> 8), static_cast<uint8_t>(tag),
                           static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  out->insert(out->end(), value.begin(), value.end());
}

// Decimal digits as packed BCD, padded with F.
std::vector<uint8_t> bcd(const std::string& digits) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < digits.size(); i += 2) {
    const uint8_t hi = static_cast<uint8_t>(digits[i] - '0');
    // An odd count leaves the last low nibble as F: "123" becomes 12 3F.
    const uint8_t lo = i + 1 < digits.size() ? static_cast<uint8_t>(digits[i + 1] - '0') : 0x0F;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace

// The card's tags from its track facts: 5A, 57, 5F24 and 9F26 with the cryptogram's last byte.
std::vector<uint8_t> Terminal::card_tags(uint8_t cryptogram) const {
  const std::string& t2 = facts_.track2;
  const size_t sep = std::min(t2.find('='), t2.size());
  const std::string pan = t2.substr(0, sep);
  // Needs four characters after the separator; a track without '=' or with a shorter rest uses the
  // fixed expiry.
  const std::string expiry = sep + 5 <= t2.size() ? t2.substr(sep + 1, 4) : "2512";
  std::string eq = t2;
  // The separator becomes nibble D and an odd length is padded with F: "12=34" gives 12 D3 4F.
  if (sep < eq.size()) eq[sep] = 'D';
  std::vector<uint8_t> eq_bcd;
  for (size_t i = 0; i < eq.size(); i += 2) {
    const auto nib = [](char c) { return static_cast<uint8_t>(c == 'D' ? 0x0D : c - '0'); };
    eq_bcd.push_back(
        static_cast<uint8_t>(nib(eq[i]) << 4 | (i + 1 < eq.size() ? nib(eq[i + 1]) : 0x0F)));
  }
  std::vector<uint8_t> tags;
  add_tlv(&tags, 0x5A, bcd(pan));
  add_tlv(&tags, 0x57, eq_bcd);
  add_tlv(&tags, 0x5F24, bcd(expiry));
  // Callers pass different last bytes, so the cryptogram shows which step sent it: 0x99 for a tap,
  // 0x88 before and at the online request, 0xAA for an offline end, 0xA1 or 0xD1 for the final
  // result.
  const uint8_t value[] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, cryptogram};
  add_tlv(&tags, 0x9F26, value);
  return tags;
}

// The tap's report: the reader's result bytes (FF0B: EMV, or magnetic stripe for tapmsd; FF18),
// a Visa AID and the card's tags.
std::vector<uint8_t> Terminal::tap_tags() const {
  // A configured result replaces the entire report, card tags included.
  if (!facts_.tap_result.empty()) return unhex(facts_.tap_result);
  std::vector<uint8_t> tags;
  const uint8_t emv[] = {0x04, 0x00}, msd[] = {0x01, 0x00}, none[] = {0x00, 0x00};
  const bool stripe = current_card() == "tapmsd";
  add_tlv(&tags, 0xFF0B, stripe ? std::span<const uint8_t>(msd) : std::span<const uint8_t>(emv));
  add_tlv(&tags, 0xFF18, none);
  const uint8_t aid[] = {0xA0, 0x00, 0x00, 0x00, 0x03, 0x10, 0x10};
  add_tlv(&tags, 0x4F, aid);
  const std::vector<uint8_t> card = card_tags(0x99);
  tags.insert(tags.end(), card.begin(), card.end());
  return tags;
}

// Last step before the result. With no offline end set, the host is asked to go online and
// engine_step() finishes after its answer. Otherwise the transaction stops here, and a value other
// than "nomatch" or "blocked" counts as declined.
void Terminal::go_online() {
  const std::string& end = facts_.offline_end;
  if (end.empty()) {
    send("F1", emv_request(seq_++, 0, kScodeGoOnline, kRcodeNone, card_tags(0x88)));
    return;
  }
  const uint8_t rcode = end == "nomatch"   ? kRcodeNoAidMatch
                        : end == "blocked" ? kRcodeCardBlocked
                                           : kRcodeDeclined;
  send("F1", emv_request(seq_++, 0, kScodeStop, rcode, card_tags(0xAA)));
}

// Picks the cardholder check once the transaction continues. An offline PIN leads through the
// confirm steps and an online PIN through one request, both ending in go_online(); without either,
// that is called directly.
void Terminal::continue_step() {
  // The two notes go out back to back, ahead of the request that moves the transaction on.
  if (facts_.engine_notes == "yes") {
    const uint8_t cvm_list[] = {0x00, 0x8E, 0x00, 0x02, 0x1E, 0x03};
    send("F1", emv_request(seq_++, 0, kScodeCvmList, kRcodeNone, cvm_list));
    send("F1", emv_request(seq_++, 0, kScodePhoneMessage, kRcodeNone, {}));
  }
  if (facts_.cvm == "offline") {
    send("F1", emv_request(seq_++, 0, kScodeReleaseSsa, kRcodeNone, {}));
  } else if (facts_.cvm == "online" || facts_.cvm == "online-back") {
    send("F1", emv_request(seq_++, 0, kScodeOnlinePin, kRcodeNone, {}));
  } else {
    go_online();
  }
}

// Advances the chip transaction by one step: scode names the request the host has just answered,
// and the next request is sent. The plain path is start, language, application, amount, call back,
// go online, stop. Facts add confirmations, a previous amount and PIN steps. An scode that fits no
// branch sends nothing.
void Terminal::engine_step(uint8_t scode) {
  const auto text = [](const std::string& t) { return std::vector<uint8_t>(t.begin(), t.end()); };
  if (scode == kScodeStart) {
    // A new start forgets how far an earlier transaction got, including one that stopped midway.
    continue_ = false;
    offline_ok_ = false;
  }
  if (scode == kScodeStart && inserted_ == "noaid") {
    send("F1", emv_request(seq_++, 0, kScodeStop, kRcodeNoAidMatch, {}));
  } else if (scode == kScodeStart && !facts_.start_stop.empty()) {
    const auto stop = static_cast<uint8_t>(std::strtoul(facts_.start_stop.c_str(), nullptr, 16));
    // This code is reported once, so a start after the host has initialised again goes through;
    // other codes stop every start.
    if (stop == kRcodeNotInit) facts_.start_stop.clear();
    send("F1", emv_request(seq_++, 0, kScodeStop, stop, {}));
  } else if (scode == kScodeStart) {
    if (facts_.engine_notes == "yes") {
      send("F1", emv_request(seq_++, 0, kScodeCvmList, kRcodeNone, {}));
    }
    const std::string pref = facts_.lang_pref == "none" ? "" : facts_.lang_pref;
    send("F1", emv_request(seq_++, 0, kScodeLanguage, kRcodeNone, text(pref)));
  } else if (scode == kScodeLanguage) {
    std::vector<uint8_t> list;
    size_t from = 0;
    while (from <= facts_.apps.size()) {
      size_t end = facts_.apps.find(';', from);
      if (end == std::string::npos) end = facts_.apps.size();
      std::string entry = facts_.apps.substr(from, end - from);
      // "\n" in a flag stands for the line feed between label and AID.
      if (const size_t at = entry.find("\\n"); at != std::string::npos) entry.replace(at, 2, "\n");
      // Written after the line feed is substituted, so the length byte counts it as one character.
      // An empty apps fact yields one entry of length 0.
      list.push_back(static_cast<uint8_t>(entry.size()));
      list.insert(list.end(), entry.begin(), entry.end());
      from = end + 1;
    }
    send("F1", emv_request(seq_++, 0, kScodeSelectApp, kRcodeNone, list));
  } else if (scode == kScodeSelectApp && facts_.confirm_app == "yes") {
    // The label ends at the backslash of a written "\n", at a real line feed or at the next
    // application.
    const std::string label = facts_.apps.substr(0, facts_.apps.find_first_of("\\\n;"));
    send("F1", emv_request(seq_++, 0, kScodeConfirm, kRcodeNone, text(label)));
  } else if (scode == kScodeSelectApp || (scode == kScodeConfirm && !continue_)) {
    send("F1", emv_request(seq_++, 0, kScodeAmount, kRcodeNone, {}));
  } else if (scode == kScodeAmount) {
    send("F1", emv_request(seq_++, 0, kScodeCallBack, kStartStep, card_tags(0x88)));
  } else if (scode == kScodeCallBack) {
    // From here on, confirm means the PIN result and the go-online answer ends the transaction.
    continue_ = true;
    if (facts_.prev_amount == "yes") {
      send("F1", emv_request(seq_++, 0, kScodePreviousAmount, kRcodeNone, {}));
    } else {
      continue_step();
    }
  } else if (scode == kScodePreviousAmount) {
    continue_step();
  } else if (scode == kScodeReleaseSsa) {
    // The PIN entered: one wrong first when asked, then the right one.
    uint8_t result = kRcodeOfflinePinOk;
    // The error is given once in this object's life, not once per transaction.
    if (!facts_.pin_error.empty() && !pin_error_sent_) {
      pin_error_sent_ = true;
      result = static_cast<uint8_t>(std::atoi(facts_.pin_error.c_str()));
    }
    offline_ok_ = result == kRcodeOfflinePinOk;
    // The result travels as a confirm request. After a wrong PIN, the host's answer finds
    // offline_ok_ false and gets the good result in a second confirm; the answer to that one goes
    // online.
    send("F1", emv_request(seq_++, 0, kScodeConfirm, result, {}));
  } else if (scode == kScodeConfirm && !offline_ok_) {
    offline_ok_ = true;
    send("F1", emv_request(seq_++, 0, kScodeConfirm, kRcodeOfflinePinOk, {}));
  } else if (scode == kScodeConfirm || scode == kScodeOnlinePin) {
    go_online();
  } else if (scode == kScodeGoOnline && continue_) {
    // Any value other than "declined" approves.
    const bool approved = facts_.final_result != "declined";
    send("F1", emv_request(seq_++, 0, kScodeStop, approved ? kRcodeApproved : kRcodeDeclined,
                           card_tags(approved ? 0xA1 : 0xD1)));
    // A repeated go-online answer then finds nothing left to finish.
    continue_ = false;
  }
}

// Handles the session messages first, then EMV requests. Each accepted request is acknowledged
// before anything it triggers is sent. Replies reuse the host's sequence number in the ack, while
// the terminal's own requests count up seq_.
Reply Terminal::answer_vega(std::span<const uint8_t> b) {
  if (b.size() < 4) return Reply::kAck;
  const uint8_t type = b[2];
  if (type == kOpen) {
    // A session left open by the facts refuses the first open only. The host can close and open
    // again, or simply try once more.
    const bool refuse = first_open_ && facts_.session_open == "yes";
    first_open_ = false;
    if (refuse) {
      send("F1", sync_answer(kOpen, kSyncAlreadyOpen));
    } else {
      session_ = true;
      send("F1", sync_answer(kOpen, 0));
    }
    return Reply::kAck;
  }
  if (type == kClose) {
    // A session the facts declare open counts too, so closing it succeeds even though no open was
    // accepted. A further close then gets kSyncNotOpen.
    const bool was_open = session_ || facts_.session_open == "yes";
    session_ = false;
    facts_.session_open = "no";
    // The tags of the session go out before the close is answered.
    if (!facts_.closed_tags.empty()) send_session_closed(unhex(facts_.closed_tags));
    send("F1", sync_answer(kClose, was_open ? 0 : kSyncNotOpen));
    return Reply::kAck;
  }
  if (type == kAutoInit) {
    send("F1", sync_answer(kAutoInit, 0));
    return Reply::kAck;
  }
  // Chooses whether EMV messages and VEGA ACKs are acknowledged on the link or met with silence
  // there; open, close and auto-init always return an acknowledgement.
  const Reply link = facts_.ack_direct == "yes" ? Reply::kAck : Reply::kSilent;
  if (type != 4) return link;  // the host's VEGA ACKs need nothing more
  const std::optional<EmvRequest> req = read_emv(b);
  if (!req) return link;
  // The chosen scode is swallowed whole: no VEGA ack is sent and no step runs. Requests with other
  // scodes go on as usual.
  if (!facts_.no_vega_ack.empty() && std::atoi(facts_.no_vega_ack.c_str()) == req->scode) {
    return link;
  }
  // Every request that gets this far is refused with the configured status and has no further
  // effect.
  if (!facts_.vega_ack_err.empty()) {
    send("F1",
         vega_ack_error(req->seq, static_cast<uint8_t>(std::atoi(facts_.vega_ack_err.c_str()))));
    return link;
  }
  send("F1", vega_ack(req->seq));
  if (req->scode == kScodeInit && !req->data.empty()) {
    // Blocks accumulate until one begins with 0x00, the last. The buffer is kept after that and
    // emptied when the next download begins.
    if (init_done_) init_.clear();
    // The first byte is the marker and is left out of the stored data.
    init_.insert(init_.end(), req->data.begin() + 1, req->data.end());
    init_done_ = req->data[0] == 0x00;
    if (init_done_ && !facts_.init_out.empty()) {
      // Written once the last block is in. If the file cannot be opened, the host is still
      // answered below.
      if (std::FILE* f = std::fopen(facts_.init_out.c_str(), "wb")) {
        std::fwrite(init_.data(), 1, init_.size(), f);
        std::fclose(f);
      }
    }
    // Parsed as hex and sent after each block, not just the last.
    const uint8_t rcode =
        static_cast<uint8_t>(std::strtoul(facts_.init_rcode.c_str(), nullptr, 16));
    send("F1", emv_request(seq_++, 0, kScodeInit, rcode, {}));
  }
  if (req->scode == kScodeInit && req->data.empty()) {
    // An initialisation request without data cures the "notinit" state, so the next contactless
    // start arms the reader.
    if (facts_.cless_arm == "notinit") facts_.cless_arm = "ok";
    send("F1", emv_request(seq_++, 0, kScodeInit, kRcodeOk, {}));
  }
  if (req->scode == kScodeClessStart) {
    if (facts_.cless_arm == "ok") {
      armed_ = true;
      send("F1", emv_request(seq_++, 0, kScodeClessStart, kRcodeOk, {}));
      // The arming is reported first, then the phone's second tap follows at once. retap_ is
      // cleared beforehand so that it happens a single time.
      if (retap_) {
        retap_ = false;
        tap();
      }
    } else {
      send("F1", emv_request(seq_++, 0, kScodeStop,
                             facts_.cless_arm == "notinit" ? kRcodeNotInit : kRcodeFail, {}));
    }
  }
  // Chip steps run only while a card is in the reader. The host's answers after a tap therefore
  // end here without another request.
  if (!inserted_.empty()) engine_step(req->scode);
  if (req->scode == kScodeVersions) {
    std::string digits = facts_.kernel;
    // Filled with '0' to at least 16 characters; a longer value is sent whole.
    digits.resize(std::max(digits.size(), kVersionData), '0');
    send("F1", emv_request(seq_++, 0, kScodeVersions, 0, span_of(digits)));
  }
  return link;
}

}  // namespace tcpxsim
