// halvani: Halvani with its desktop window.

#include "core/startup/startup.h"
#include "gui_qt/gui_qt.h"

int main(int argc, char** argv) {
  h_gui_qt_install();
  return h_main(argc, argv);
}
