// Test hooks: a driver create function and a connection factory per process.

#include "core/dev/test_driver.h"

#include <mutex>

namespace kd {
namespace {

// Holds one driver create function per device type and one connection factory for the whole
// process, guarded by g_mu. KD_create and the open sequence look them up on each use, so a change
// affects later creates and opens.
std::mutex g_mu;
KD_TEST_driver_create_t g_creates[16] = {};
KD_TEST_connection_t g_factory = nullptr;
void* g_factory_arg = nullptr;

}  // namespace

KD_TEST_driver_create_t test_driver_create(KD_dev_type_t type) {
  std::lock_guard<std::mutex> lock(g_mu);
  return type < 16 ? g_creates[type] : nullptr;
}

KD_TEST_connection_t test_connection_factory(void** arg) {
  std::lock_guard<std::mutex> lock(g_mu);
  *arg = g_factory_arg;
  return g_factory;
}

}  // namespace kd

extern "C" {

KD_EXPORT void KD_TEST_set_driver_create(KD_dev_type_t type,
                                         KD_TEST_driver_create_t create) noexcept {
  std::lock_guard<std::mutex> lock(kd::g_mu);
  // Types 16 and up have no slot: setting one is ignored and looking it up gives null.
  if (type < 16) kd::g_creates[type] = create;
}

KD_EXPORT void KD_TEST_set_connection_factory(KD_TEST_connection_t make, void* arg) noexcept {
  std::lock_guard<std::mutex> lock(kd::g_mu);
  // Factory and argument change under one lock, so a reader never pairs one's function with
  // another's argument.
  kd::g_factory = make;
  kd::g_factory_arg = arg;
}

}  // extern "C"
