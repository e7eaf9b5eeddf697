// Fuzzes the CROS readers of card data, application lists, EMV settings, slot lists and prompt
// answers. The first byte selects the reader, the rest is its input: 0 swipe data (DF41), 1 an
// application list (BF0C), 2 EMV setting and slot list answers (E3, FF8240 entries), 3 CAPK
// list and detail answers (FF8241 pages, FF8242 sets), 4 confirmation and input answers.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "../devices/drivers/cros/app_select.h"
#include "../devices/drivers/cros/messages.h"
#include "../devices/drivers/cros/slot_lists.h"
#include "../devices/drivers/cros/swipe_data.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Gives two upper-case digits per byte, high half first, so 0x9F becomes "9F"; an empty span gives
// an empty string.
std::string hex_of(std::span<const uint8_t> v) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (uint8_t b : v) {
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}

void swipe(std::span<const uint8_t> in) {
  kd::cros::Swipe s;
  const char* error = nullptr;
  if (kd::cros::decode_swipe(in, &s, &error)) {
    // An encrypted track is either absent or of one fixed size, while a decoded swipe must hold
    // text for at least one of track1 and track2.
    check(s.enc_track1.empty() || s.enc_track1.size() == 160);
    check(s.enc_track2.empty() || s.enc_track2.size() == 80);
    check(!s.track1.empty() || !s.track2.empty());
    (void)kd::cros::swipe_trackdata(s);
  } else {
    // A refusal must set the error text, which starts as null.
    check(error != nullptr);
  }
}

void apps(std::span<const uint8_t> in) {
  std::vector<kd::cros::AppCandidate> c;
  std::string bad;
  if (!kd::cros::app_candidates(in, &c, &bad)) return;
  // Dropping candidates may only shrink the list. Emptiness is tested after it, so that a default
  // is chosen only from a list with entries.
  const size_t before = c.size();
  kd::cros::drop_global_beside_debit(&c);
  check(c.size() <= before);
  if (!c.empty()) (void)kd::cros::default_candidate(c);
}

// Builds a list from the FF8240 entries that carry a non-empty 9F06, then checks that splitting
// off the empties neither loses nor doubles an entry: if 2 of 5 are taken, 3 must remain.
void settings(std::span<const uint8_t> in) {
  std::vector<kd::cros::Tlv> top;
  // The result is not checked, so whatever entries were read before a failure are still used.
  kd::cros::read_tlvs(in, &top);
  kd::cros::AidList list;
  for (const kd::cros::Tlv& t : top) {
    // Runs before the tag test, so the map reader sees the value of each entry and not only those
    // of FF8240.
    const kd::cros::TagMap m = kd::cros::tag_map_of(t.value);
    if (t.tag != "FF8240") continue;
    const auto aid = m.find("9F06");
    if (aid != m.end() && !aid->second.empty()) list.push_back(kd::cros::aid_create(aid->second, 0));
  }
  const size_t before = list.size();
  const auto empties = kd::cros::aid_take_all_empties(list);
  check(list.size() + (empties ? empties->size() : 0) == before);
}

// Walks three levels, pages, entries and fields, and collects the keys that could be built into
// one list whose order is checked at the end.
void capks(std::span<const uint8_t> in) {
  std::vector<kd::cros::Tlv> top;
  kd::cros::read_tlvs(in, &top);
  kd::cros::CapkList list(true);
  for (const kd::cros::Tlv& page : top) {
    std::vector<kd::cros::Tlv> entries;
    kd::cros::read_tlvs(page.value, &entries);
    for (const kd::cros::Tlv& e : entries) {
      std::vector<kd::cros::Tlv> f;
      // Here a failed read skips the entry, whereas at the two outer levels the result is ignored.
      if (!kd::cros::read_tlvs(e.value, &f)) continue;
      const auto* slot = kd::cros::find_tlv(f, "DF824A");
      const auto* rid = kd::cros::find_tlv(f, "DF824B");
      const auto* index = kd::cros::find_tlv(f, "9F22");
      // Slot, RID and index are all needed to create a key; an entry lacking one is passed over.
      if (slot == nullptr || rid == nullptr || index == nullptr) continue;
      auto c = kd::cros::capk_create(hex_of(rid->value), hex_of(index->value), hex_of(slot->value));
      if (c) {
        // A key that was created has a fixed length of 18 characters, whatever the lengths of the
        // input fields.
        check(c->key.size() == 18);
        list.insert(std::move(*c));
      }
    }
  }
  // Insertion must keep the list in ascending slot order, with equal slots allowed. Starting at 1
  // keeps i - 1 in range and passes lists of zero or one item.
  for (size_t i = 1; i < list.items().size(); ++i) {
    check(list.items()[i - 1].slot <= list.items()[i].slot);
  }
}

void answers(std::span<const uint8_t> in) {
  std::vector<kd::cros::Tlv> tlvs;
  kd::cros::read_tlvs(in, &tlvs);
  for (const kd::cros::Tlv& t : tlvs) {
    // The text must be a plain number without leading zeros and never empty, even for an empty
    // value: "12" and "0" pass, "012" and "00" do not.
    const std::string text = kd::cros::bcd_text(t.value);
    check(!text.empty() && (text == "0" || text[0] != '0'));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The selector byte is left out of the input, so a single byte gives the chosen reader an empty
  // span.
  const std::span<const uint8_t> in(data + 1, size - 1);
  // The remainder maps each first byte to a reader, so 7 runs the settings test just as 2 does.
  switch (data[0] % 5) {
    case 0: swipe(in); break;
    case 1: apps(in); break;
    case 2: settings(in); break;
    case 3: capks(in); break;
    default: answers(in); break;
  }
  return 0;
}
