// halvani-tester: the tester's main window, set up from the command line.

#include <QApplication>
#include <csignal>
#include <cstdio>
#include <memory>

#include "options.h"
#include "windows/halvani_tester.h"
#ifdef HALVANI_TESTER_SECRET_SERVICE
#include "secret/secret_service_store.h"
#endif
#include "kelvara/engine.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  Parsed parsed;
  if (const int done = parse_command_line(argc, argv, parsed); done != -1) {
    std::fflush(stdout);
    return done;
  }
  secrets_from_environment(parsed.options);
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
      qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
    std::fprintf(stderr,
                 "Error: No display: set DISPLAY or QT_QPA_PLATFORM, or use halvani-tester-cli\n");
    return 4;
  }
  if (!K_InitEngine_ex(K_ENGINE_LEVEL)) {
    std::fprintf(stderr, "Error: the payment server client library did not start\n");
    return 1;
  }
  int status = 0;
  {
    QApplication app(argc, argv);
    use_bundled_plugins();
#ifdef HALVANI_TESTER_SECRET_SERVICE
    SecretServiceStore secrets;
    CredentialStore* store = &secrets;
#else
    CredentialStore* store = nullptr;
#endif
    // Destroyed before the client library: its workers still hold connections.
    auto window = std::make_unique<HalvaniTester>(parsed.options, store);
    window->show();
    status = app.exec();
  }
  K_DestroyEngine();
  return status;
}
