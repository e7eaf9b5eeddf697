#pragma once
// settings.json in the tester's configuration directory: the last log and test plan
// directories, the last profile and whether it is applied at start-up, and how the tester
// trusts the servers it connects to. GUI thread.

#include <QObject>
#include <QString>
#include <QStringList>

// How a connection checks the server's certificate.
struct TlsTrust {
  int verify = 3;  // K_tls_verify_e
  QString cafile;  // trusted beside the system's certificates; empty: none
};

class Settings : public QObject {
  Q_OBJECT

 public:
  Settings();

  // The configuration directory, "Halvani Tester" under the user's; empty when unknown.
  static QString getSettingsDir();

  void loadSettings();
  void saveSettings();

  QString getLastLogDir() const;  // the home directory when none is stored
  void setLastLogDir(const QString& dir);
  QString getLastTestPlanDir() const;
  void setLastTestPlanDir(const QString& dir);
  bool getRememberProfile() const { return remember_; }
  void setRememberProfile(bool remember) { remember_ = remember; }
  QString getLastProfile() const { return last_profile_; }
  void setLastProfile(const QString& name) { last_profile_ = name; }

  // Section "tls": "verify" (none, validate, fuzzy, full; default full), "cafile" for the
  // terminal application, "kadmin_cafile" for the payment server, which is always checked in
  // full.
  TlsTrust halvaniTrust() const;
  TlsTrust kadminTrust() const;
  // What the last load found worth a warning (an unknown verify word, checking turned off).
  QStringList warnings() const { return warnings_; }

 private:
  QString path_;
  QString last_log_dir_;
  QString last_test_plan_dir_;
  QString last_profile_;
  bool remember_ = false;
  QString verify_word_;
  int verify_ = 3;
  QString cafile_;
  QString kadmin_cafile_;
  QStringList warnings_;
};
