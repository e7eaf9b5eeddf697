#pragma once
// The saved profiles: one JSON file each in the "profiles" directory beside settings.json. The
// secrets ("password", "apikey_secret", "sharedsecret") live in a credential store; the file
// holds them empty.

#include <QString>
#include <QStringList>

class CredentialStore;

class Profile {
 public:
  // Reads the profile's file; `store` may be null (no store reachable).
  Profile(const QString& name, CredentialStore* store);

  static QString getProfilesDir();  // empty when the configuration directory is unknown
  // The names of the readable *.json files, by name without regard to case, ".json" removed.
  static QStringList getProfileNames();

  void loadProfile();
  // Puts the secrets into the store and writes the file (0600) with them empty. False when the
  // store did not take every secret (they are then not kept anywhere).
  bool saveProfile();
  // Puts the secrets into the store (an empty one removes its entry); false when one is lost.
  bool storeSecrets();
  static void removeSecrets(const QString& name, CredentialStore* store);
  bool exists() const { return !path_.isEmpty(); }
  QString path() const { return path_; }
  // The keys of the secrets the file held in clear when it was read.
  QStringList clearSecrets() const { return clear_secrets_; }

  QString kelvaraUsername, kelvaraPassword, kelvaraAPIKeyID, kelvaraAPIKeySecret,
      kelvaraProfileIDU, kelvaraProfileIDK;
  QString halvaniLocation, halvaniSharedSecret, halvaniFlags;
  QString loggingLogDir;
  QString deviceConnectivity, devicePath, deviceType;
  QString kadminLocation, kadminLogLevel;
  QString testPlanFilename;

 private:
  QString name_;
  QString path_;
  CredentialStore* store_;
  QStringList clear_secrets_;
};
