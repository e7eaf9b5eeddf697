#pragma once
// The saved profiles: one JSON file each in the "profiles" directory beside settings.json.

#include <QString>
#include <QStringList>

class Profile {
 public:
  static QString getProfilesDir();  // empty when the configuration directory is unknown
  // The names of the readable *.json files, by name without regard to case, ".json" removed.
  static QStringList getProfileNames();
};
