// halvani-headless: Halvani without a window.

#include "core/startup/startup.h"
#include "gui_none/gui_none.h"

int main(int argc, char** argv) {
  h_gui_none_install();
  return h_main(argc, argv);
}
