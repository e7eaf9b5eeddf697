// The tester's command line, shared by the window program and the text front end.

#include "options.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "engine/profile.h"
#include "kbase/getopt.h"
#include "kelvara/engine.h"
#ifdef HALVANI_TESTER_SECRET_SERVICE
#include "secret/secret_service_store.h"
#endif

namespace {



bool on_string(const char* name, const char* value, void* arg) {
  if (std::strcmp(name, "username") == 0 && !std::strchr(value, ':')) return false;
  static_cast<Parsed*>(arg)->options.insert(QString::fromUtf8(name), QString::fromLocal8Bit(value));
  return true;
}

bool on_flag(const char* name, void* arg) {
  auto* p = static_cast<Parsed*>(arg);
  (std::strcmp(name, "help") == 0 ? p->help : p->list_profiles) = true;
  return true;
}

bool on_bare_word(const char*, void*) { return false; }

struct Option {
  const char* name;
  char short_name;
  const char* help;
};
constexpr Option kOptions[] = {
    {"username", 'u', "Kelvara username including sub user"},
    {"password", 'p', "Kelvara user's password"},
    {"location", 'l', "Halvani location (host:port)"},
    {"sharedsecret", 's', "Halvani shared secret"},
    {"flags", 'f', "Pipe separated list of device flags"},
    {"action", 'o', "Halvani action that should be preformed"},
    {"connectivity", 'c', "Device connectivity method"},
    {"path", 'a', "Device path"},
    {"type", 't', "Device type"},
    {"idlemessage", 0, "Default device idle message"},
    {"kvs", 'k', "Key value pair parameters. Format is key=val,key=val..."},
    {"logdir", 'd', "Directory where logs should be stored"},
    {"testplan", 'n', "Test plan file to load"},
    {"profile", 'i', "Profile that should be loaded"},
    {"kadmin-username", 0, "Kadmin username for pulling log data from Kelvara"},
    {"kadmin-password", 0, "Kadmin password for pulling log data from Kelvara"},
    {"kadmin-location", 0, "Kelvara location (host:port) for pulling log data from Kelvara"},
    {"kadmin-loglevel", 0, "Kelvara log level"},
};

}  // namespace

// Secrets given on the command line are visible to every user of the machine: they may come
// from the environment instead.
void secrets_from_environment(QHash<QString, QString>& options) {
  static const char* const kSecrets[][2] = {
      {"password", "HALVANI_TESTER_PASSWORD"},
      {"sharedsecret", "HALVANI_TESTER_SHAREDSECRET"},
      {"kadmin-password", "HALVANI_TESTER_KADMIN_PASSWORD"}};
  for (const auto& s : kSecrets) {
    const QString name = QString::fromLatin1(s[0]);
    if (options.contains(name)) {
      std::fprintf(stderr, "Warning: --%s on the command line can be read by other users; %s keeps it private\n",
                   s[0], s[1]);
    } else if (const char* env = std::getenv(s[1])) {
      options.insert(name, QString::fromLocal8Bit(env));
    }
  }
}


int parse_command_line(int argc, char** argv, Parsed& parsed) {
  for (int i = 0; i < argc; ++i)
    if (strncasecmp(argv[i], "-psn_", 5) == 0) return -1;
  K_getopt_t* g = K_getopt_create(on_bare_word, nullptr);
  for (const Option& o : kOptions)
    K_getopt_addstring(g, o.name, o.short_name, o.help, on_string, &parsed);
  K_getopt_addboolean(g, "list-profiles", 0, "List saved profiles and exit", on_flag, &parsed);
  K_getopt_addboolean(g, "help", 'h', "Display this help and exit", on_flag, &parsed);
  char err[512] = "";
  int result = -1;
  if (!K_getopt_parse(g, argc, argv, err, sizeof err)) {
    std::printf("Unknown option or invalid option argument: %s\n", err);
    std::printf("Use --help to get a list of valid options\n");
    result = 2;
  } else if (parsed.help) {
    char* help = K_getopt_help(g);
    std::printf("Usage: %s [OPTIONS]\n%s\n", argv[0], help ? help : "");
    std::free(help);
    result = 1;
  } else if (parsed.list_profiles) {
    std::printf("Profiles:\n");
    for (const QString& name : Profile::getProfileNames())
      std::printf("\t'%s'\n", name.toLocal8Bit().constData());
    result = 0;
  }
  K_getopt_destroy(g);
  if (result != -1) return result;
  if (parsed.options.contains(QStringLiteral("testplan")) &&
      !parsed.options.contains(QStringLiteral("logdir"))) {
    std::printf("Error: Test plan requires a log directory");
    return 3;
  }
  return -1;
}


void use_bundled_plugins() {
  // Qt finds its plug-ins on its own unless the program ships them beside it.
  const QString plugins =
      QFileInfo(QCoreApplication::applicationDirPath() + QStringLiteral("/../PlugIns"))
          .absoluteFilePath();
  if (QDir(plugins).exists()) QCoreApplication::setLibraryPaths({plugins});
}

int begin_program(int argc, char** argv, Parsed& parsed, bool needs_display) {
  std::signal(SIGPIPE, SIG_IGN);
  if (const int done = parse_command_line(argc, argv, parsed); done != -1) {
    std::fflush(stdout);
    return done;
  }
  secrets_from_environment(parsed.options);
  if (needs_display && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") &&
      qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
    std::fprintf(stderr,
                 "Error: No display: set DISPLAY or QT_QPA_PLATFORM, or use halvani-tester-cli\n");
    return 4;
  }
  if (!K_InitEngine_ex(K_ENGINE_LEVEL)) {
    std::fprintf(stderr, "Error: the payment server client library did not start\n");
    return 1;
  }
  return -1;
}

std::unique_ptr<CredentialStore> credential_store() {
#ifdef HALVANI_TESTER_SECRET_SERVICE
  return std::make_unique<SecretServiceStore>();
#else
  return nullptr;
#endif
}
