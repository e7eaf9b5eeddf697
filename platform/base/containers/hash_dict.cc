#include "kbase/hash_dict.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string_view>
#include <utility>
#include <vector>

#include "containers/wipe.h"

// Entries live in a vector in insertion order; an open-addressing table (linear probing) maps
// hashes to indices into it. A removed key leaves a dead entry and a tombstone slot; once dead
// entries outnumber live ones the vector is compacted and the table rebuilt from cached hashes.
// A dictionary of a few keys (most of them: requests, replies, device results) has no table:
// its keys are compared in turn, which costs less than hashing, and their hashes are taken once
// the table is built.

namespace {

using k::WipedString;
using ValueList = k::WipedVector<WipedString>;

constexpr unsigned kKnownFlags = K_HASH_DICT_NOCASE | K_HASH_DICT_MULTI | K_HASH_DICT_ORDERED;
constexpr uint32_t kEmpty = UINT32_MAX;
constexpr uint32_t kTomb = UINT32_MAX - 1;
constexpr size_t kMaxEntries = kTomb;
// A size hint only reserves memory; a wild one must not allocate gigabytes up front.
constexpr size_t kMaxHint = size_t{1} << 16;
constexpr size_t kNone = SIZE_MAX;
// Entries (dead ones included) a dictionary holds before it builds its table.
constexpr size_t kSmall = 8;

static_assert(sizeof(size_t) >= 8, "the walk cursor packs two 32-bit positions");

// --- hashing -------------------------------------------------------------------------------------

constexpr uint64_t kOnes = 0x0101010101010101ull;

// ASCII upper case to lower case in all eight bytes at once; bytes >= 0x80 stay as they are.
inline uint64_t fold_ascii(uint64_t w) {
  uint64_t low7 = w & (0x7f * kOnes);
  uint64_t ge_a = low7 + (0x80 - 'A') * kOnes;      // bit 7 set where low7 >= 'A'
  uint64_t gt_z = low7 + (0x80 - 'Z' - 1) * kOnes;  // bit 7 set where low7 > 'Z'
  uint64_t upper = ge_a & ~gt_z & ~w & (0x80 * kOnes);
  return w | (upper >> 2);
}

inline uint64_t load8(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

inline uint64_t load4(const char* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

// The last 1 to 16 bytes of a key as two words. The loads overlap rather than copy byte by byte;
// every byte lands in a fixed place for a given length, so folding and comparing the words is
// folding and comparing the bytes.
inline void load_tail(const char* p, size_t n, uint64_t* a, uint64_t* b) {
  if (n > 8) {
    *a = load8(p);
    *b = load8(p + n - 8);
  } else if (n >= 4) {
    *a = load4(p);
    *b = load4(p + n - 4);
  } else {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    *a = n ? (uint64_t{u[0]} | uint64_t{u[n >> 1]} << 8 | uint64_t{u[n - 1]} << 16) : 0;
    *b = 0;
  }
}

inline uint64_t mix(uint64_t a, uint64_t b) {
  unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

// Request keys come from the network: a per-process seed keeps colliding key sets from being
// prepared in advance.
uint64_t make_seed() {
  try {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  } catch (...) {
    return reinterpret_cast<uintptr_t>(&make_seed) ^ 0x243f6a8885a308d3ull;
  }
}
const uint64_t kSeed = make_seed();

constexpr uint64_t kK1 = 0xa0761d6478bd642full;
constexpr uint64_t kK2 = 0xe7037ed1a0b428dbull;

template <bool kFold>
inline uint64_t word(uint64_t w) {
  return kFold ? fold_ascii(w) : w;
}

template <bool kFold>
uint64_t hash_bytes(const char* p, size_t n) {
  uint64_t h = kSeed ^ mix(n ^ kK1, kK2);
  for (; n > 16; p += 16, n -= 16)
    h = mix(word<kFold>(load8(p)) ^ kK1, word<kFold>(load8(p + 8)) ^ h);
  uint64_t a, b;
  load_tail(p, n, &a, &b);
  h = mix(word<kFold>(a) ^ kK1, word<kFold>(b) ^ h);
  return mix(h ^ kK2, kK1);
}

// Same bytes, or (kFold) the same bytes once folded. A key is mostly looked up in the spelling
// it was stored in, so words are folded only when they differ.
template <bool kFold>
inline bool same_word(uint64_t x, uint64_t y) {
  return x == y || (kFold && fold_ascii(x) == fold_ascii(y));
}

// Word-wise comparison: keys are short, and a library call per compare costs more than the
// compare.
template <bool kFold>
bool equal_keys(const char* a, const char* b, size_t n) {
  if (n < 8) {
    uint64_t a1, a2, b1, b2;
    load_tail(a, n, &a1, &a2);
    load_tail(b, n, &b1, &b2);
    return same_word<kFold>(a1, b1) && same_word<kFold>(a2, b2);
  }
  if (!kFold && n > 64) return std::memcmp(a, b, n) == 0;
  for (size_t i = 0; i + 8 <= n; i += 8)
    if (!same_word<kFold>(load8(a + i), load8(b + i))) return false;
  return same_word<kFold>(load8(a + n - 8), load8(b + n - 8));
}

// --- entries -------------------------------------------------------------------------------------

struct Entry {
  Entry(std::string_view k, WipedString&& v, uint64_t h)
      : key(k.data(), k.size()), value(std::move(v)), hash(h) {}

  size_t value_count() const { return 1 + (more ? more->size() : 0); }
  const WipedString* nth(size_t n) const {
    if (n == 0) return &value;
    if (!more || n - 1 >= more->size()) return nullptr;
    return &(*more)[n - 1];
  }
  void drop_more() noexcept {
    if (!more) return;
    for (WipedString& v : *more) k::wipe(v);
    more.reset();
  }
  // Leaves a dead entry that holds nothing.
  void kill() noexcept {
    k::wipe(key);
    k::wipe(value);
    WipedString().swap(key);
    WipedString().swap(value);
    drop_more();
    live = false;
  }

  WipedString key;
  WipedString value;
  std::unique_ptr<ValueList> more;  // the further values of a multi-valued key
  uint64_t hash;
  bool live = true;
};

struct Slot {
  uint32_t index;  // into the entries, or kEmpty / kTomb
  uint32_t tag;    // high half of the hash: most mismatches end here without a key compare
};

size_t table_size_for(size_t keys) {
  size_t cap = 16;
  while (cap < keys * 2) cap *= 2;
  return cap;
}

}  // namespace

struct K_hash_dict_s {
  explicit K_hash_dict_s(unsigned f) : flags(f & kKnownFlags) {}

  bool nocase() const { return flags & K_HASH_DICT_NOCASE; }
  bool multi() const { return flags & K_HASH_DICT_MULTI; }

  uint64_t hash(std::string_view key) const {
    return nocase() ? hash_bytes<true>(key.data(), key.size())
                    : hash_bytes<false>(key.data(), key.size());
  }

  bool matches(const Entry& e, std::string_view key) const {
    if (e.key.size() != key.size()) return false;
    return nocase() ? equal_keys<true>(e.key.data(), key.data(), key.size())
                    : equal_keys<false>(e.key.data(), key.data(), key.size());
  }

  struct Probe {
    size_t found;  // slot of the key, or kNone
    size_t free;   // where the key would go: the first tombstone passed, else the empty slot
  };

  Probe probe(std::string_view key, uint64_t h) const {
    Probe r{kNone, kNone};
    if (slots.empty()) return r;
    const size_t mask = slots.size() - 1;
    const uint32_t tag = static_cast<uint32_t>(h >> 32);
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      const Slot& s = slots[i];
      if (s.index == kEmpty) {
        if (r.free == kNone) r.free = i;
        return r;
      }
      if (s.index == kTomb) {
        if (r.free == kNone) r.free = i;
      } else if (s.tag == tag && matches(entries[s.index], key)) {
        r.found = i;
        return r;
      }
    }
  }

  // Without a table: the index of the live entry of `key`, or kNone.
  size_t scan(std::string_view key) const {
    for (size_t i = 0; i < entries.size(); ++i)
      if (entries[i].live && matches(entries[i], key)) return i;
    return kNone;
  }

  const Entry* find(std::string_view key) const {
    if (slots.empty()) {
      size_t i = scan(key);
      return i == kNone ? nullptr : &entries[i];
    }
    size_t at = probe(key, hash(key)).found;
    return at == kNone ? nullptr : &entries[slots[at].index];
  }

  // Drops the dead entries; indices of the live ones change.
  void compact() noexcept {
    size_t w = 0;
    for (size_t r = 0; r < entries.size(); ++r) {
      if (!entries[r].live) continue;
      if (w != r) entries[w] = std::move(entries[r]);
      ++w;
    }
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(w), entries.end());
    dead = 0;
  }

  // A fresh table for the live entries; compacts the entries first when asked. Throws only
  // before anything has changed.
  void rebuild(size_t keys, bool compact_first) {
    std::vector<Slot> fresh(table_size_for(keys), Slot{kEmpty, 0});
    if (compact_first) compact();
    // Entries put while there was no table have no hash yet.
    if (slots.empty()) {
      for (Entry& e : entries)
        if (e.live) e.hash = hash(e.key);
    }
    const size_t mask = fresh.size() - 1;
    for (size_t idx = 0; idx < entries.size(); ++idx) {
      const Entry& e = entries[idx];
      if (!e.live) continue;
      size_t i = e.hash & mask;
      while (fresh[i].index != kEmpty) i = (i + 1) & mask;
      fresh[i] = Slot{static_cast<uint32_t>(idx), static_cast<uint32_t>(e.hash >> 32)};
    }
    slots.swap(fresh);
    used = live;
  }

  // Sets (append false) or adds to (append true) the values of `key`.
  bool put(std::string_view key, std::string_view value, bool append) {
    WipedString v(value.data(), value.size());  // copied first: `value` may point into this dict
    if (slots.empty() && hint <= kSmall) {
      size_t i = scan(key);
      if (i != kNone) {
        set_value(entries[i], std::move(v), append);
        return true;
      }
      if (entries.size() < kSmall) {
        // Reserved once, while empty: `key` may point into an entry, which a reserve would move.
        if (entries.empty()) entries.reserve(kSmall);
        entries.emplace_back(key, std::move(v), 0);
        ++live;
        return true;
      }
    }
    if ((used + 1) * 4 > slots.size() * 3) {
      // The first insert sizes the table by the hint given at creation.
      const size_t first = slots.empty() ? hint : 0;
      rebuild(std::max(live + 1, first), false);
      // From here the entries double in step with the table. Reserved only while empty: `key`
      // may point into an entry, which a later reserve would move.
      if (entries.empty()) entries.reserve(first ? first : slots.size() * 3 / 4);
    }
    const uint64_t h = hash(key);
    Probe p = probe(key, h);
    if (p.found != kNone) {
      set_value(entries[slots[p.found].index], std::move(v), append);
      return true;
    }
    if (entries.size() >= kMaxEntries) return false;
    entries.emplace_back(key, std::move(v), h);
    Slot& s = slots[p.free];
    if (s.index == kEmpty) ++used;
    s = Slot{static_cast<uint32_t>(entries.size() - 1), static_cast<uint32_t>(h >> 32)};
    ++live;
    return true;
  }

  void set_value(Entry& e, WipedString&& v, bool append) {
    if (append && multi()) {
      if (!e.more) e.more = std::make_unique<ValueList>();
      e.more->push_back(std::move(v));
    } else {
      k::wipe(e.value);
      e.value.swap(v);
      e.drop_more();
    }
  }

  bool remove(std::string_view key) {
    size_t idx;
    if (slots.empty()) {
      idx = scan(key);
      if (idx == kNone) return false;
    } else {
      Probe p = probe(key, hash(key));
      if (p.found == kNone) return false;
      Slot& s = slots[p.found];
      idx = s.index;
      s.index = kTomb;
    }
    --live;
    if (idx + 1 == entries.size()) {
      entries[idx].kill();
      entries.pop_back();
    } else {
      entries[idx].kill();
      ++dead;
    }
    if (dead >= 8 && dead > live) {
      if (slots.empty()) {
        compact();
        return true;
      }
      try {
        rebuild(live, true);
      } catch (...) {
        // Out of memory: the dead entries stay until the next chance.
      }
    }
    return true;
  }

  void clear() noexcept {
    for (Entry& e : entries) e.kill();
    entries.clear();
    for (Slot& s : slots) s = Slot{kEmpty, 0};
    used = live = dead = 0;
  }

  unsigned flags;
  // Keys expected, from the creation; nothing is allocated before the first insert, since many
  // dictionaries never get one.
  size_t hint = 0;
  k::WipedVector<Entry> entries;
  std::vector<Slot> slots;  // size 0 or a power of two, never more than three quarters used
  size_t used = 0;          // slots that are not empty (live and tombstones)
  size_t live = 0;
  size_t dead = 0;  // dead entries inside the vector
};

namespace {

std::string_view text(const char* s) { return std::string_view(s, std::strlen(s)); }

bool put(K_hash_dict_t* d, const char* key, size_t key_len, const char* value, size_t value_len,
         bool append) noexcept {
  if (!d || !key || !value) return false;
  try {
    return d->put(std::string_view(key, key_len), std::string_view(value, value_len), append);
  } catch (...) {
    return false;
  }
}

}  // namespace

// No exception leaves these calls: a failed allocation ends in false or NULL.
extern "C" {

K_hash_dict_t* K_hash_dict_create(size_t size_hint, unsigned flags) {
  try {
    auto d = std::make_unique<K_hash_dict_s>(flags);
    d->hint = size_hint < kMaxHint ? size_hint : kMaxHint;
    return d.release();
  } catch (...) {
    return nullptr;
  }
}

K_hash_dict_t* K_hash_dict_create_request(void) {
  return K_hash_dict_create(0, K_HASH_DICT_REQUEST);
}

// Every byte of keys and values lives in memory of WipeAllocator, which wipes it on release.
void K_hash_dict_destroy(K_hash_dict_t* d) { delete d; }

unsigned K_hash_dict_flags(const K_hash_dict_t* d) { return d ? d->flags : 0; }

K_hash_dict_t* K_hash_dict_duplicate(const K_hash_dict_t* d) {
  if (!d) return nullptr;
  try {
    auto c = std::make_unique<K_hash_dict_s>(d->flags);
    c->entries.reserve(d->slots.empty() ? std::max(d->live, kSmall) : d->live);
    for (const Entry& e : d->entries) {
      if (!e.live) continue;
      c->entries.emplace_back(std::string_view(e.key), WipedString(e.value), e.hash);
      if (e.more) c->entries.back().more = std::make_unique<ValueList>(*e.more);
    }
    c->live = c->entries.size();
    if (d->slots.empty()) {
      c->hint = d->hint;
    } else {
      c->rebuild(c->live, false);
    }
    return c.release();
  } catch (...) {
    return nullptr;
  }
}

bool K_hash_dict_insert(K_hash_dict_t* d, const char* key, const char* value) {
  if (!key || !value) return false;
  return put(d, key, std::strlen(key), value, std::strlen(value), false);
}

bool K_hash_dict_insert_len(K_hash_dict_t* d, const char* key, size_t key_len, const char* value,
                            size_t value_len) {
  return put(d, key, key_len, value, value_len, false);
}

bool K_hash_dict_add(K_hash_dict_t* d, const char* key, const char* value) {
  if (!key || !value) return false;
  return put(d, key, std::strlen(key), value, std::strlen(value), true);
}

bool K_hash_dict_add_len(K_hash_dict_t* d, const char* key, size_t key_len, const char* value,
                         size_t value_len) {
  return put(d, key, key_len, value, value_len, true);
}

const char* K_hash_dict_get(const K_hash_dict_t* d, const char* key) {
  if (!d || !key) return nullptr;
  const Entry* e = d->find(text(key));
  return e ? e->value.c_str() : nullptr;
}

const char* K_hash_dict_get_len(const K_hash_dict_t* d, const char* key, size_t key_len,
                                size_t* value_len) {
  if (value_len) *value_len = 0;
  if (!d || !key) return nullptr;
  const Entry* e = d->find(std::string_view(key, key_len));
  if (!e) return nullptr;
  if (value_len) *value_len = e->value.size();
  return e->value.c_str();
}

bool K_hash_dict_exists(const K_hash_dict_t* d, const char* key) {
  return d && key && d->find(text(key));
}

size_t K_hash_dict_get_count(const K_hash_dict_t* d, const char* key) {
  if (!d || !key) return 0;
  const Entry* e = d->find(text(key));
  return e ? e->value_count() : 0;
}

const char* K_hash_dict_get_nth(const K_hash_dict_t* d, const char* key, size_t n) {
  if (!d || !key) return nullptr;
  const Entry* e = d->find(text(key));
  const WipedString* v = e ? e->nth(n) : nullptr;
  return v ? v->c_str() : nullptr;
}

bool K_hash_dict_remove(K_hash_dict_t* d, const char* key) {
  return d && key && d->remove(text(key));
}

void K_hash_dict_clear(K_hash_dict_t* d) {
  if (d) d->clear();
}

size_t K_hash_dict_count(const K_hash_dict_t* d) { return d ? d->live : 0; }

void K_hash_dict_merge(K_hash_dict_t* dst, const K_hash_dict_t* src) {
  if (!dst || !src) return;
  // Indices and counts are taken up front: merging a dictionary into itself appends to the very
  // entries being read, and never adds one.
  const size_t n = src->entries.size();
  for (size_t i = 0; i < n; ++i) {
    const Entry& e = src->entries[i];
    if (!e.live) continue;
    const size_t values = e.value_count();
    try {
      if (dst->multi()) {
        for (size_t j = 0; j < values; ++j) {
          std::string_view v(*src->entries[i].nth(j));
          dst->put(src->entries[i].key, v, true);
        }
      } else {
        // A single-valued dictionary takes the first value, the one a get of `src` gives.
        dst->put(e.key, e.value, false);
      }
    } catch (...) {
      return;
    }
  }
}

void K_hash_dict_enumerate(const K_hash_dict_t* d, K_hash_dict_enum_cb cb, void* arg) {
  if (!d || !cb) return;
  for (const Entry& e : d->entries) {
    if (!e.live) continue;
    if (!cb(e.key.c_str(), e.value.c_str(), arg)) return;
    if (!e.more) continue;
    for (const WipedString& v : *e.more)
      if (!cb(e.key.c_str(), v.c_str(), arg)) return;
  }
}

bool K_hash_dict_next(const K_hash_dict_t* d, size_t* pos, const char** key,
                      const char** value) {
  if (!d || !pos) return false;
  size_t ei = *pos >> 32;
  size_t vi = *pos & 0xffffffffu;
  for (; ei < d->entries.size(); ++ei, vi = 0) {
    const Entry& e = d->entries[ei];
    if (!e.live) continue;
    const WipedString* v = e.nth(vi);
    if (!v) continue;
    if (key) *key = e.key.c_str();
    if (value) *value = v->c_str();
    *pos = vi + 1 < e.value_count() ? (ei << 32) | (vi + 1) : (ei + 1) << 32;
    return true;
  }
  *pos = ei << 32;
  return false;
}

}  // extern "C"
