#pragma once
// Where profile secrets are kept instead of the profile files: entries by profile name and key.

#include <QHash>
#include <QString>

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual bool put(const QString& profile, const QString& key, const QString& value) = 0;
  // False when there is no entry or the store cannot be read.
  virtual bool get(const QString& profile, const QString& key, QString& value) = 0;
  virtual void remove(const QString& profile, const QString& key) = 0;
};

// Kept in memory for the life of the object.
class MemoryCredentialStore : public CredentialStore {
 public:
  bool put(const QString& profile, const QString& key, const QString& value) override {
    entries_.insert(profile + QLatin1Char('\n') + key, value);
    return true;
  }
  bool get(const QString& profile, const QString& key, QString& value) override {
    const auto it = entries_.constFind(profile + QLatin1Char('\n') + key);
    if (it == entries_.constEnd()) return false;
    value = *it;
    return true;
  }
  void remove(const QString& profile, const QString& key) override {
    entries_.remove(profile + QLatin1Char('\n') + key);
  }
  int size() const { return entries_.size(); }

 private:
  QHash<QString, QString> entries_;
};
