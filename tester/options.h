#pragma once
// The tester's command line, shared by the window program and the text front end.

#include <QHash>
#include <QString>
#include <memory>

#include "engine/credential_store.h"

struct Parsed {
  QHash<QString, QString> options;
  bool help = false;
  bool list_profiles = false;
};

// 1 help, 0 profile list, 2 parse failure, 3 test plan without a log directory; -1 to go on.
int parse_command_line(int argc, char** argv, Parsed& parsed);
// Secrets not given as options are taken from the environment; given ones draw a warning.
void secrets_from_environment(QHash<QString, QString>& options);
// Points Qt at the plug-ins shipped beside the program, when there are any.
void use_bundled_plugins();
// The start both programs share: the command line, the secrets from the environment, the
// display check (`needs_display`) and the client library. -1 to go on, else the exit status.
int begin_program(int argc, char** argv, Parsed& parsed, bool needs_display);
// The store that keeps profile secrets; null when the program has none.
std::unique_ptr<CredentialStore> credential_store();
