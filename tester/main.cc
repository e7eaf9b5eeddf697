// halvani-tester: the tester's main window, set up from the command line.

#include <QApplication>
#include <memory>

#include "options.h"
#include "windows/halvani_tester.h"
#include "kelvara/engine.h"

int main(int argc, char** argv) {
  Parsed parsed;
  if (const int done = begin_program(argc, argv, parsed, true); done != -1) return done;
  int status = 0;
  {
    QApplication app(argc, argv);
    use_bundled_plugins();
    const std::unique_ptr<CredentialStore> secrets = credential_store();
    CredentialStore* store = secrets.get();
    // Destroyed before the client library: its workers still hold connections.
    auto window = std::make_unique<HalvaniTester>(parsed.options, store);
    window->show();
    status = app.exec();
  }
  K_DestroyEngine();
  return status;
}
