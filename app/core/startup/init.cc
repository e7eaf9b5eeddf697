// The core's own start and end: the random source, the request validator and the calls that
// join the core's modules; and the user interface's creation.

#include <map>

#include "core/client/comm.h"
#include "core/config/settings.h"
#include "core/dispatch/dispatch.h"
#include "core/listener/listener.h"
#include "core/results/results.h"
#include "core/runner/runner.h"
#include "core/startup/startup.h"
#include "core/txn/gui.h"
#include "core/util/rand.h"
#include "core/validate/validate.h"

namespace {

bool gui_created = false;
// Device-server ports whose devices run standalone, filled by the device servers.
std::map<uint64_t, uint64_t> standalone_ports;

constexpr h_code_t kGuiModes[] = {
    {"normal", H_GUI_MODE_NORMAL},
    {"touchscreen", H_GUI_MODE_TOUCHSCREEN},
    {"fullscreen", H_GUI_MODE_FULLSCREEN},
    {nullptr, 0},
};

const char* version_text() { return h_version; }

void connect_modules() {
  comm_set_dispatch(h_dispatch_request, nullptr);
  comm_startup_t cs{hlv_ports.data(), hlv_ports.size(), ini_directory.c_str(), h_start_ts};
  comm_set_startup(&cs);

  h_txn_hooks_t th{};
  th.version = version_text;
  th.comm_destroy = comm_state_release;
  th.comm_conn_id = comm_conn_id;
  h_txn_set_hooks(&th);

  h_flow_hooks_t fh{};
  fh.write_reply = h_txn_reply;
  fh.unlink_comm = comm_disassociate_io_tran;
  fh.comm_lock = comm_mutex_lock;
  fh.comm_unlock = comm_mutex_unlock;
  fh.modify_pending = comm_modify_pending;
  fh.pending_pop = comm_pending_pop;
  h_flow_set_hooks(&fh);
}

void disconnect_modules() {
  comm_set_dispatch(nullptr, nullptr);
  h_flow_set_hooks(nullptr);
  h_txn_set_hooks(nullptr);
}

}  // namespace

uint32_t h_gui_mode_from_str(const char* text) {
  return static_cast<uint32_t>(h_parse_generic_flags(text, kGuiModes));
}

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
  gui_up = h_gui_features() != 0;
  return true;
}

bool h_init(char* errbuf, size_t errlen) {
  standalone_ports.clear();
  h_rand_init();
  if (!ac_validate_init(errbuf, errlen)) return false;
  connect_modules();
  return true;
}

void h_deinit() {
  disconnect_modules();
  ac_validate_deinit();
  h_rand_deinit();
  standalone_ports.clear();
  hlv_ports.clear();
  ini_path.clear();
  ini_directory.clear();
  {
    std::lock_guard<std::mutex> lk(sys_mutex);
    sys_up = 0;
  }
  h_settings_destroy();
}

namespace h::startup {
void reset_gui() {
  gui_created = false;
  gui_up = false;
}
}  // namespace h::startup
