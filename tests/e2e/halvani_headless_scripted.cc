// halvani-headless-scripted: halvani-headless whose devices of one type are the scripted device
// double, the script read from the file named by HALVANI_SCRIPTED_DEVICE. For tests only.

#include <cstdio>
#include <cstdlib>

#include "core/startup/startup.h"
#include "gui_none/gui_none.h"
#include "scripted_device.h"

int main(int argc, char** argv) {
  const char* path = std::getenv("HALVANI_SCRIPTED_DEVICE");
  if (path == nullptr || *path == '\0') {
    std::fprintf(stderr, "HALVANI_SCRIPTED_DEVICE names no script\n");
    return 2;
  }
  scripted::Script script;
  if (k::Status s = scripted::read_script_file(path, &script); !s.ok()) {
    std::fprintf(stderr, "%s\n", s.message().c_str());
    return 2;
  }
  scripted::install(std::move(script));
  h_gui_none_install();
  const int rc = h_main(argc, argv);
  scripted::uninstall();
  return rc;
}
