#pragma once
// The desktop's Secret Service (over D-Bus) as the credential store: one item per secret with
// the attributes "profile" and "key".

#include "engine/credential_store.h"

class SecretServiceStore : public CredentialStore {
 public:
  bool put(const QString& profile, const QString& key, const QString& value) override;
  bool get(const QString& profile, const QString& key, QString& value) override;
  void remove(const QString& profile, const QString& key) override;
};
