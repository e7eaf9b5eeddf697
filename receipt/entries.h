#pragma once
// The values of the JSON and XML receipts, without labels: both forms carry the same entries
// under the same names, so both are written from one list per copy.

#include <string>
#include <vector>

#include "krcpt/rcpt.h"

namespace rcpt {

struct Entry {
  std::string name;
  std::string value;
  std::vector<Entry> children;  // a nested object or element (custom fields, an item)
  bool nested = false;
};

struct EntryBlock {
  explicit EntryBlock(const char* block, bool is_items = false) : name(block), items(is_items) {}
  const char* name;    // "merch_info", "reference", "items", ...
  bool items = false;  // a list of "item" entries (a JSON array)
  std::vector<Entry> entries;
};

// The blocks of one copy in their order, blocks without entries included.
std::vector<EntryBlock> copy_entries(const K_rcpt_gen_t& ctx, bool customer);

}  // namespace rcpt
