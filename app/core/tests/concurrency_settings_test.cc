// Settings read on request threads while modifyconfig saves them.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/config/settings.h"
#include "settings_testing.h"

namespace {

using h::testing::TempDir;
using h::testing::write_file;

// Four threads read settings while the main thread saves forty new host names one after another
// through the dictionary interface. A reader accepts any host from a list prepared beforehand, so
// a torn or missing value counts as bad, and the untouched port must stay 8123. An atomic flag
// raised after the last save tells the readers to take one final read.
constexpr const char* kFile =
    "[payment_server]\n"
    "host=host-0.example\n"
    "port=443\n"
    "\n"
    "[halvani]\n"
    "port=8123\n";

bool save_host(const std::string& host) {
  K_hash_dict_t* req = K_hash_dict_create_request();
  K_hash_dict_insert(req, "payment_server.host", host.c_str());
  char err[256] = "";
  int write_failed = 0;
  bool ok = h_settings_save_dict(req, &write_failed, err, sizeof err);
  K_hash_dict_destroy(req);
  EXPECT_TRUE(ok) << err;
  return ok;
}

TEST(ConcurrentSettings, ReadersSeeEverySavedValueWholeAndTheLastOneAfterTheSaves) {
  TempDir dir;
  const std::string path = dir.file("halvani.ini");
  write_file(path, kFile);
  ASSERT_TRUE(h_settings_init(path.c_str()));

  constexpr int kSaves = 40;
  std::vector<std::string> hosts;
  // Holds host-0 to host-40, 41 names. Index 0 is the value already in the file, which readers may
  // see before the first save. The list is complete before any reader starts, since they search it
  // without a lock.
  for (int i = 0; i <= kSaves; ++i) hosts.push_back("host-" + std::to_string(i) + ".example");
  std::atomic<bool> saved{false};
  std::atomic<int> bad{0};

  auto reader = [&](std::string* last) {
    auto read_host = [&] {
      const char* v = h_settings_get_value(H_SETTINGS_PAYMENT_SERVER_HOST);
      std::string host = v ? v : "<absent>";
      // The key a save does not touch keeps its value throughout.
      if (h_settings_get_int(H_SETTINGS_HALVANI_PORT, -1) != 8123) ++bad;
      if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) ++bad;
      return host;
    };
    while (!saved.load()) (void)read_host();
    *last = read_host();
  };
  // Sized up front because each reader keeps a pointer to its element; growing the vector later
  // would leave those pointers dangling.
  std::vector<std::string> last(4);
  std::vector<std::thread> readers;
  for (std::string& l : last) readers.emplace_back(reader, &l);
  for (int i = 1; i <= kSaves; ++i) {
    // After a failed save the loop ends early, but the flag below is still set, so the readers
    // stop and can be joined.
    if (!save_host(hosts[i])) break;
  }
  saved.store(true);
  for (std::thread& t : readers) t.join();

  EXPECT_EQ(bad.load(), 0);
  for (const std::string& l : last) EXPECT_EQ(l, hosts[kSaves]);
  EXPECT_STREQ(h_settings_get_value(H_SETTINGS_PAYMENT_SERVER_HOST), hosts[kSaves].c_str());
  h_settings_destroy();
  EXPECT_EQ(h_settings_get_value(H_SETTINGS_PAYMENT_SERVER_HOST), nullptr);
}

}  // namespace
