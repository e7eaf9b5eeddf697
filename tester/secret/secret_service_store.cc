// Before Qt: its "signals" macro breaks the GLib headers.
#include <libsecret/secret.h>

#include "secret/secret_service_store.h"

namespace {

// The static schema outlives each call, so the returned pointer stays good for libsecret.
// SECRET_SCHEMA_DONT_MATCH_NAME makes lookups compare the two attributes alone, not the schema
// name; the null entry ends the attribute list.
const SecretSchema* schema() {
  static const SecretSchema kSchema = {
      "org.halvani.Tester.Profile",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"profile", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"key", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &kSchema;
}

}  // namespace

// Storing under a profile and key that already exist replaces the old item, so a pair holds one
// secret.
bool SecretServiceStore::put(const QString& profile, const QString& key, const QString& value) {
  const QByteArray p = profile.toUtf8(), k = key.toUtf8(), v = value.toUtf8();
  const QByteArray label = QStringLiteral("Halvani Tester %1 %2").arg(profile, key).toUtf8();
  GError* error = nullptr;
  const gboolean ok = secret_password_store_sync(
      schema(), SECRET_COLLECTION_DEFAULT, label.constData(), v.constData(), nullptr, &error,
      "profile", p.constData(), "key", k.constData(), nullptr);
  if (error) g_error_free(error);
  return ok && !error;
}

bool SecretServiceStore::get(const QString& profile, const QString& key, QString& value) {
  const QByteArray p = profile.toUtf8(), k = key.toUtf8();
  GError* error = nullptr;
  // The attributes go in as name and value pairs ended by a null; leaving that null out would make
  // the call read past its arguments.
  gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "profile", p.constData(),
                                              "key", k.constData(), nullptr);
  if (error) g_error_free(error);
  // Null comes back both for an error and for no matching item; either way `value` keeps what the
  // caller had in it.
  if (!secret) return false;
  value = QString::fromUtf8(secret);
  // The secret is copied into `value` first, because this call wipes the memory before freeing it.
  secret_password_free(secret);
  return true;
}

// Errors are dropped, so a caller can't tell a removed item from a failed removal.
void SecretServiceStore::remove(const QString& profile, const QString& key) {
  const QByteArray p = profile.toUtf8(), k = key.toUtf8();
  GError* error = nullptr;
  secret_password_clear_sync(schema(), nullptr, &error, "profile", p.constData(), "key",
                             k.constData(), nullptr);
  if (error) g_error_free(error);
}
