#pragma once
// Test helpers of the crypto, helpers and results tests: a settings file loaded for one test and
// owning wrappers for the malloc'd texts the core hands out.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "core/config/settings.h"

namespace h::testing {

// Loads `ini` as halvani.ini for the life of the object; the settings are unloaded after.
class ScopedSettings {
 public:
  explicit ScopedSettings(const std::string& ini) {
    char tmpl[] = "/tmp/halvani_crypto_XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd >= 0) {
      close(fd);
      path_ = tmpl;
      std::ofstream(path_, std::ios::trunc) << ini;
    }
    loaded_ = !path_.empty() && h_settings_init(path_.c_str());
  }
  ~ScopedSettings() {
    h_settings_destroy();
    if (!path_.empty()) unlink(path_.c_str());
  }
  ScopedSettings(const ScopedSettings&) = delete;
  ScopedSettings& operator=(const ScopedSettings&) = delete;

  bool loaded() const { return loaded_; }

 private:
  std::string path_;
  bool loaded_ = false;
};

// Takes a malloc'd text; "<null>" stands for NULL.
inline std::string take(char* p) {
  if (!p) return "<null>";
  std::string s(p);
  std::free(p);
  return s;
}

}  // namespace h::testing
