// The core's own start and end (the random source, the request validator, the seams of
// core/startup/wiring.h), the store's modules, and the user interface's creation.

#include "core/config/settings.h"
#include "core/denylist/access_lists.h"
#include "core/denylist/denylist.h"
#include "core/devserver/devserver.h"
#include "core/keys/mac_keystore.h"
#include "core/keys/pwd_keystore.h"
#include "core/startup/startup.h"
#include "core/startup/wiring.h"
#include "core/store/store.h"
#include "core/sysinfo/records.h"
#include "core/txn/gui.h"
#include "core/util/rand.h"
#include "core/validate/validate.h"

namespace {

// Set once h_gui_init has succeeded, whether or not the interface offers any features; gui_up
// tells that apart.
bool gui_created = false;

constexpr h_code_t kGuiModes[] = {
    {"normal", H_GUI_MODE_NORMAL},
    {"touchscreen", H_GUI_MODE_TOUCHSCREEN},
    {"fullscreen", H_GUI_MODE_FULLSCREEN},
    {nullptr, 0},
};

}  // namespace

uint32_t h_gui_mode_from_str(const char* text) {
  return static_cast<uint32_t>(h_parse_generic_flags(text, kGuiModes));
}

// Needs the settings loaded first, because the mode comes from them. h_main calls it again with no
// buffer when start-up fails, which is why it has one of its own; if the interface was already
// created, that call changes nothing.
bool init_gui(int* argc, char** argv, char* errbuf, size_t errlen) {
  if (gui_created) return true;
  char own[256] = "";
  if (!errbuf || errlen == 0) {
    errbuf = own;
    errlen = sizeof own;
  }
  const uint32_t mode = h_gui_mode_from_str(h_settings_get_value(H_SETTINGS_HALVANI_GUIMODE));
  if (!h_gui_init(argc, argv, mode, errbuf, errlen)) return false;
  gui_created = true;
  // With no features gui_up stays false, and h_main then reports a failed start on stderr instead
  // of in a window.
  gui_up = h_gui_features() != 0;
  return true;
}

bool h_init(char* errbuf, size_t errlen) {
  h_deviceserver_clear_standalone_ports();
  h_rand_init();
  if (!ac_validate_init(errbuf, errlen)) return false;
  h::wiring::connect_core();
  return true;
}

// Undoes h_init in reverse, then drops what h_read_conf stored. deinit() also calls it after a
// failed start, so it can run when h_init failed or was never reached.
void h_deinit() {
  h::wiring::disconnect_core();
  ac_validate_deinit();
  h_rand_deinit();
  h_deviceserver_clear_standalone_ports();
  hlv_ports.clear();
  ini_path.clear();
  ini_directory.clear();
  {
    std::lock_guard<std::mutex> lk(sys_mutex);
    sys_up = 0;
  }
  h_settings_destroy();
}

// A false return leaves the earlier modules started; h_main then releases them through
// h_store_stop.
bool h_store_start(char* errbuf, size_t errlen) {
  h_records_init();
  h_access_lists_init();
  ms_keystore_init();
  pwd_keystore_init();
  h::wiring::connect_store();
  if (!db_init(errbuf, errlen)) return false;
  h_bl_init();
  return true;
}

void h_store_stop() {
  h::wiring::disconnect_store();
  db_deinit();
  h_bl_deinit();
  pwd_keystore_deinit();
  ms_keystore_deinit();
  h_access_lists_deinit();
  h_records_deinit();
}

namespace h::startup {
// Called after h_gui_destroy, so that a later init_gui creates the interface anew instead of
// returning early.
void reset_gui() {
  gui_created = false;
  gui_up = false;
}
}  // namespace h::startup
