#pragma once
// The EMV configuration record behind KD_load_t.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kdevices/kd_load.h"

namespace kd {

// String-keyed entries in the order they were first added. Entries never move, so pointers to
// their values (and to the strings inside them) stay valid while the entry exists.
template <class V>
class OrderedMap {
 public:
  struct Entry {
    std::string key;
    V value;
  };

  const V* find(std::string_view key) const {
    for (const auto& e : entries_) {
      if (e->key == key) return &e->value;
    }
    return nullptr;
  }
  V* find(std::string_view key) {
    return const_cast<V*>(static_cast<const OrderedMap*>(this)->find(key));
  }
  V& get_or_add(std::string_view key) {
    if (V* v = find(key)) return *v;
    entries_.push_back(std::make_unique<Entry>(Entry{std::string(key), V{}}));
    return entries_.back()->value;
  }
  bool empty() const { return entries_.empty(); }
  const std::vector<std::unique_ptr<Entry>>& entries() const { return entries_; }

 private:
  std::vector<std::unique_ptr<Entry>> entries_;
};

// Field id to value; std::map nodes keep the values' addresses stable.
using FieldTable = std::map<uint32_t, std::string>;

enum Iface { kContact = 0, kContactless = 1 };
constexpr Iface iface_of(bool contactless) { return contactless ? kContactless : kContact; }

struct RidEntry {
  OrderedMap<FieldTable> aids[2];  // by Iface
  FieldTable fields[2];            // the RID's own fields, by Iface
};

struct Capk {
  std::string rid, index, modulus, exponent, checksum;
};

// What an identifier addresses.
enum class IdKind { kGlobal, kRid, kAid, kRefused };
IdKind classify(const char* identifier);
constexpr size_t kRidLength = 10;

class Load {
 public:
  bool set_emvfield(const char* identifier, uint32_t field, const char* value, bool contactless);
  const char* get_emvfield(const char* identifier, uint32_t field, bool contactless) const;
  const char* get_emvfield_exact(const char* identifier, uint32_t field, bool contactless) const;
  // The table addressed by `identifier` of that interface (the global one for ""), or NULL.
  const FieldTable* table(const char* identifier, bool contactless) const;

  void set_config(uint32_t field, const char* value) { config_[field] = value ? value : ""; }
  const char* get_config(uint32_t field) const;

  const OrderedMap<RidEntry>& rids() const { return rids_; }
  const RidEntry* rid_entry(std::string_view rid) const { return rids_.find(rid); }
  bool has_params(const char* identifier, Iface iface) const;
  bool has_raid(const char* identifier, unsigned interfaces) const;
  int64_t nocvm_amount(const char* aid, bool prefix) const;

  bool add_capk(const char* rid, const char* index, const char* modulus, const char* exponent,
                const char* checksum);
  const OrderedMap<OrderedMap<Capk>>& capks() const { return capks_; }
  const Capk* find_capk(const char* rid, const char* index) const;

  // Source values win; values only this record holds stay.
  void merge_from(const Load& src);

 private:
  OrderedMap<RidEntry> rids_;
  FieldTable global_;
  OrderedMap<OrderedMap<Capk>> capks_;  // RID -> key index -> key
  std::map<uint32_t, std::string> config_;
};

}  // namespace kd

struct KD_load_s {
  kd::Load rep;
};
