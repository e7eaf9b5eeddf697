/*
 * Moves a profile between its members, a JSON file and the credential store. One table ties each
 * member to its section and key and marks the secrets, and loading, saving, storing and removing
 * all walk it. Loading prefers a secret found in the file and asks the store only when the file
 * has none. Saving puts the secrets into the store first and then writes the file with those keys
 * empty. A name that cannot be a file name leaves the path empty, and then neither loading nor
 * saving touches a file.
 */
#include "engine/profile.h"

#include <QDir>
#include <cstdlib>
#include <cstring>

#include "engine/credential_store.h"
#include "engine/settings.h"
#include "engine/testplan.h"
#include "kbase/fs.h"
#include "kbase/json.h"

namespace {

// One persistent member: where it sits in the JSON file, which member holds it, and whether its
// value belongs in the credential store instead.
struct Field {
  const char* section;
  const char* key;
  QString Profile::*member;
  bool secret;
};

// Rows of one section must stay together, because saveProfile() starts a new section object
// whenever the section name changes. The store knows a secret by its key alone, without the
// section, so the keys of secrets must differ from one another.
const Field kFields[] = {
    {"kelvara", "username", &Profile::kelvaraUsername, false},
    {"kelvara", "password", &Profile::kelvaraPassword, true},
    {"kelvara", "apikey_id", &Profile::kelvaraAPIKeyID, false},
    {"kelvara", "apikey_secret", &Profile::kelvaraAPIKeySecret, true},
    {"kelvara", "profile_id_u", &Profile::kelvaraProfileIDU, false},
    {"kelvara", "profile_id_k", &Profile::kelvaraProfileIDK, false},
    {"halvani", "location", &Profile::halvaniLocation, false},
    {"halvani", "sharedsecret", &Profile::halvaniSharedSecret, true},
    {"halvani", "flags", &Profile::halvaniFlags, false},
    {"logging", "logdir", &Profile::loggingLogDir, false},
    {"device", "connectivity", &Profile::deviceConnectivity, false},
    {"device", "path", &Profile::devicePath, false},
    {"device", "type", &Profile::deviceType, false},
    {"kadmin", "location", &Profile::kadminLocation, false},
    {"kadmin", "loglevel", &Profile::kadminLogLevel, false},
    {"testplan", "filename", &Profile::testPlanFilename, false},
};

}  // namespace

// The path is set without looking for the file, so exists() says that the name gave a path, not
// that the file is there.
Profile::Profile(const QString& name, CredentialStore* store) : name_(name), store_(store) {
  const QString dir = getProfilesDir();
  // The name becomes a path.
  if (!dir.isEmpty() && testPlanNameUsable(name)) path_ = QStringLiteral("%1/%2.json").arg(dir, name);
  loadProfile();
}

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

void Profile::removeSecrets(const QString& name, CredentialStore* store) {
  if (!store) return;
  for (const Field& f : kFields)
    if (f.secret) store->remove(name, QLatin1String(f.key));
}

void Profile::loadProfile() {
  clear_secrets_.clear();
  if (path_.isEmpty()) return;
  K_json_node_t* root = K_json_read_file(path_.toLocal8Bit().constData(), nullptr, 0);
  // Without a readable file the members keep what they held. With one, each member is overwritten,
  // by empty text where the file lacks the section.
  if (!root) return;
  for (const Field& f : kFields) {
    const K_json_node_t* section = K_json_object_value(root, f.section);
    QString value;
    if (section && K_json_node_type(section) == K_JSON_OBJECT)
      value = QString::fromUtf8(K_json_object_value_string(section, f.key));
    // A secret in clear wins over the store's entry and its key is noted, so that the caller can
    // move it.
    if (f.secret) {
      if (!value.isEmpty())
        clear_secrets_ << QLatin1String(f.key);
      else if (store_)
        store_->get(name_, QLatin1String(f.key), value);
    }
    this->*f.member = value;
  }
  K_json_node_destroy(root);
}

bool Profile::storeSecrets() {
  bool stored = true;
  for (const Field& f : kFields) {
    if (!f.secret) continue;
    const QString& value = this->*f.member;
    // Without a store the result is still true when there are no secrets to lose.
    if (!store_)
      stored = stored && value.isEmpty();
    else if (value.isEmpty())
      store_->remove(name_, QLatin1String(f.key));
    else
      stored = store_->put(name_, QLatin1String(f.key), value) && stored;
  }
  return stored;
}

bool Profile::saveProfile() {
  if (path_.isEmpty() || !QDir().mkpath(getProfilesDir())) return false;
  // The result is only kept for the return value: the file is written even when the store did not
  // take the secrets.
  const bool stored = storeSecrets();
  K_json_node_t* root = K_json_node_create(K_JSON_OBJECT);
  K_json_node_t* section = nullptr;
  const char* section_name = nullptr;
  for (const Field& f : kFields) {
    // Sections are compared by content with strcmp, and a new object is opened at the first row of
    // each.
    if (!section_name || std::strcmp(section_name, f.section) != 0) {
      section = K_json_node_create(K_JSON_OBJECT);
      K_json_object_insert(root, f.section, section);
      section_name = f.section;
    }
    // A secret's key is still written, with empty text, so loading finds no clear value and turns
    // to the store.
    K_json_object_insert_string(section, f.key,
                                f.secret ? "" : (this->*f.member).toUtf8().constData());
  }
  size_t len = 0;
  char* text = K_json_write(root, K_JSON_WRITE_PRETTY, &len);
  K_json_node_destroy(root);
  if (text) K_fs_file_write_atomic(path_.toLocal8Bit().constData(), text, len, 0600);
  std::free(text);
  clear_secrets_.clear();
  return stored;
}
