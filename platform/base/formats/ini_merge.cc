/*
 * Merges three versions by starting from a copy of theirs and replaying on it what ours changed
 * against base. The first loop carries over sets and removals in sections ours has, the second
 * handles sections ours dropped.
 */
#include "formats/ini_doc.h"

namespace k::ini {

std::unique_ptr<Doc> merge(const Doc& base, const Doc& ours, const Doc& theirs) {
  auto out = std::make_unique<Doc>(theirs);
  for (const auto& s : ours.sections()) {
    const Section* b = base.find_section(s->name);
    if (!b && s->heading) out->add_section(s->name);  // a section we added, even without keys
    for (const auto& l : s->lines) {
      if (!l->entry) continue;
      // With base a=1, ours a=2 and theirs a=3 the result is 2; had ours kept 1, the 3 would stay.
      const Line* bl = b ? b->find(l->key) : nullptr;
      if (!bl || bl->value != l->value) out->set(s->name, l->key, l->value);
    }
    if (!b) continue;
    for (const auto& bl : b->lines)
      if (bl->entry && !s->find(bl->key)) out->remove(s->name, bl->key);
  }
  for (const auto& b : base.sections()) {
    // Sections still present in ours had their removals handled by the first loop.
    if (!b->heading || ours.find_section(b->name)) continue;
    for (const auto& bl : b->lines)
      if (bl->entry) out->remove(b->name, bl->key);
    // Keys that were added on disk keep the section alive.
    Section* left = out->find_section(b->name);
    bool has_keys = false;
    if (left)
      for (const auto& l : left->lines) has_keys = has_keys || l->entry;
    if (left && !has_keys) out->remove_section(b->name);
  }
  return out;
}

}  // namespace k::ini
