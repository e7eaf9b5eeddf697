// Joinable threads with a name, and a cheap id for the calling thread.

#include <pthread.h>
#include <unistd.h>

#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "kbase/thread.h"
#include "thread/thread_name.h"

struct K_thread_s {
  std::thread t;
};

namespace k {

void set_thread_name(const char* name) noexcept {
  if (!name || !*name) return;
  // The kernel keeps 15 characters and refuses longer names outright.
  char buf[16];
  size_t n = 0;
  for (; name[n] && n < sizeof buf - 1; ++n) buf[n] = name[n];
  buf[n] = '\0';
  pthread_setname_np(pthread_self(), buf);
}

}  // namespace k

extern "C" {

K_EXPORT K_thread_t* K_thread_start(K_thread_fn fn, void* arg, const char* name) {
  if (!fn) return nullptr;
  auto* t = new (std::nothrow) K_thread_s;
  if (!t) return nullptr;
  try {
    std::string n = name ? name : "";
    t->t = std::thread([fn, arg, n] {
      k::set_thread_name(n.c_str());
      fn(arg);
    });
  } catch (...) {
    delete t;
    return nullptr;
  }
  return t;
}

K_EXPORT void K_thread_join(K_thread_t* t) {
  if (!t) return;
  if (t->t.joinable()) {
    if (t->t.get_id() == std::this_thread::get_id()) {
      // A thread freeing itself cannot wait for its own end; let it finish on its own.
      t->t.detach();
    } else {
      try {
        t->t.join();
      } catch (const std::system_error&) {
        t->t.detach();
      }
    }
  }
  delete t;
}

K_EXPORT uint64_t K_thread_self_id(void) {
  // The kernel's thread id: the number that ps, top and the debugger show.
  static thread_local uint64_t id = static_cast<uint64_t>(gettid());
  return id;
}

}  // extern "C"
