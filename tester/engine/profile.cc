#include "engine/profile.h"

#include <QDir>

#include "engine/settings.h"

QString Profile::getProfilesDir() {
  const QString dir = Settings::getSettingsDir();
  return dir.isEmpty() ? QString() : dir + QStringLiteral("/profiles");
}

QStringList Profile::getProfileNames() {
  QStringList names;
  const QString dir = getProfilesDir();
  if (dir.isEmpty()) return names;
  const QFileInfoList files =
      QDir(dir).entryInfoList({QStringLiteral("*.json")}, QDir::Files | QDir::Readable,
                              QDir::Name | QDir::IgnoreCase);
  for (const QFileInfo& f : files) names << f.fileName().remove(QStringLiteral(".json"));
  return names;
}
