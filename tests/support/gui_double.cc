// The window double: a window over one state, and a thread that answers pages.

#include "gui_double.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "kbase/hash_dict.h"

namespace guidouble {
namespace {

struct State {
  std::mutex mu;
  std::condition_variable cv;
  Options options;
  std::deque<Entry> script;
  std::vector<std::string> calls;
  // Pages shown and not yet answered, each with the generation it was shown in; a reset starts
  // a new generation, which drops the answers still due to the old one.
  std::deque<uint64_t> pages;
  uint64_t generation = 0;
  bool answering = false;
  bool stop = false;
  h_gui_entrytype_t type = H_GUI_ENTRY_NONE;
  std::map<std::string, std::string> data;
  std::thread thread;
};

State* g = nullptr;

void record(std::string call) {
  std::lock_guard lk(g->mu);
  g->calls.push_back(std::move(call));
}

void show_page(std::string call) {
  std::lock_guard lk(g->mu);
  g->calls.push_back(std::move(call));
  g->pages.push_back(g->generation);
  g->cv.notify_all();
}

// A page can be answered now, or dropped because a reset took it down.
bool page_due() {
  return !g->pages.empty() && (g->pages.front() != g->generation || !g->script.empty());
}

// Answers or drops one page; false when stopping.
bool answer_next() {
  std::unique_lock lk(g->mu);
  g->cv.wait(lk, [] { return g->stop || page_due(); });
  if (g->stop) return false;
  const uint64_t shown_in = g->pages.front();
  g->pages.pop_front();
  if (shown_in != g->generation) {
    g->cv.notify_all();
    return true;
  }
  Entry e = std::move(g->script.front());
  g->script.pop_front();
  g->answering = true;
  if (!e.cancel) {
    g->type = e.type;
    g->data = e.data;
  }
  lk.unlock();
  // The core is called back without the double's lock, as the desktop window does.
  if (e.cancel)
    h_gui_entry_canceled(e.reason);
  else
    h_gui_entry_done();
  lk.lock();
  g->answering = false;
  g->cv.notify_all();
  return true;
}

// The window's calls, each recorded; the entry pages wait for the answering thread.
class Double final : public h::gui::Window {
 public:
  unsigned features() override {
    std::lock_guard lk(g->mu);
    return g->options.features;
  }
  void display_error(const char* text) override {
    record(std::string("display_error ") + text);
  }
  void show() override { record("show"); }
  void hide() override { record("hide"); }
  void set_status(const char* text) override { record(std::string("set_status ") + text); }
  void set_can_cancel(bool can) override {
    record(can ? "set_can_cancel yes" : "set_can_cancel no");
  }
  void show_status() override { record("show_status"); }
  void show_swipe() override { show_page("show_swipe"); }
  void show_keyed(uint32_t mask, const char*, const char*, const char*) override {
    show_page("show_keyed " + std::to_string(mask));
  }
  void show_phone() override { show_page("show_phone"); }

  h_gui_entrytype_t entry_type() override {
    std::lock_guard lk(g->mu);
    return g->type;
  }

  K_hash_dict_t* entry_data() override {
    K_hash_dict_t* d = K_hash_dict_create_request();
    std::lock_guard lk(g->mu);
    for (const auto& [k, v] : g->data) K_hash_dict_insert(d, k.c_str(), v.c_str());
    return d;
  }

  void reset() override {
    std::lock_guard lk(g->mu);
    g->calls.push_back("reset");
    ++g->generation;
    g->type = H_GUI_ENTRY_NONE;
    g->data.clear();
    g->cv.notify_all();
  }
};

Double window;  // static, as the contract asks of a window

}  // namespace

void install(Options options) {
  uninstall();
  g = new State;
  g->script.assign(options.entries.begin(), options.entries.end());
  g->options = std::move(options);
  g->thread = std::thread([] {
    while (answer_next()) {
    }
  });
  h_gui_set_window(&window);
  h_gui_init(nullptr, nullptr, H_GUI_MODE_NORMAL, nullptr, 0);
}

void uninstall() {
  if (!g) return;
  {
    std::lock_guard lk(g->mu);
    g->stop = true;
    g->cv.notify_all();
  }
  g->thread.join();
  h_gui_destroy();
  h_gui_set_window(nullptr);
  delete g;
  g = nullptr;
}

void push(Entry entry) {
  std::lock_guard lk(g->mu);
  g->script.push_back(std::move(entry));
  g->cv.notify_all();
}

std::vector<std::string> calls() {
  std::lock_guard lk(g->mu);
  return g->calls;
}

void drain() {
  std::unique_lock lk(g->mu);
  g->cv.wait(lk, [] { return !g->answering && !page_due(); });
}

}  // namespace guidouble
