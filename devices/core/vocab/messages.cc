// The five language tables behind KD_msg_to_string.

#include "core/vocab/messages.h"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>

#include "kdevices/kd_msg.h"

namespace kd {
namespace {

// One table per language, indexed by message id; the texts point into the static rows.
struct Translations {
  std::array<std::array<const char*, kLastMessage + 1>, kLanguageCount> text{};
};

std::atomic<Translations*> g_tables{nullptr};
// Only building and destroying take the lock, so that two first lookups on different threads
// cannot both build; readers of built tables never wait.
std::mutex g_build_mutex;

const Translations* build_tables() noexcept {
  std::lock_guard<std::mutex> lock(g_build_mutex);
  Translations* t = g_tables.load(std::memory_order_acquire);
  if (t != nullptr) return t;
  t = new (std::nothrow) Translations();
  if (t == nullptr) return nullptr;
  for (const MessageRow& row : message_rows()) {
    const uint32_t id = static_cast<uint32_t>(row.id);  // the table is keyed by the low 32 bits
    for (size_t lang = 0; lang < kLanguageCount; ++lang) t->text[lang][id] = row.text[lang];
  }
  g_tables.store(t, std::memory_order_release);
  return t;
}

const Translations* tables() noexcept {
  const Translations* t = g_tables.load(std::memory_order_acquire);
  return t != nullptr ? t : build_tables();
}

}  // namespace
}  // namespace kd

extern "C" {

KD_EXPORT void KD_init_translations(void) noexcept { (void)kd::tables(); }

KD_EXPORT void KD_deinit_translations(void) noexcept {
  std::lock_guard<std::mutex> lock(kd::g_build_mutex);
  delete kd::g_tables.exchange(nullptr, std::memory_order_acq_rel);
}

KD_EXPORT const char* KD_msg_to_string(KD_lang_t lang, KD_msg_t id) noexcept {
  const kd::Translations* t = kd::tables();
  if (t == nullptr || id < kd::kFirstMessage || id > kd::kLastMessage) return nullptr;
  if (lang >= kd::kLanguageCount) lang = KD_LANG_EN;
  return t->text[lang][id];
}

}  // extern "C"
