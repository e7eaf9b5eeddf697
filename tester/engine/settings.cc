/*
 * Loads the tester's preferences from a JSON file when the object is constructed and writes them
 * back on request. The constructor settles path_ once, and an empty path_ turns both loading and
 * saving into no-ops. In between, the setters change members only, so nothing reaches the disk
 * until saveSettings builds a fresh document from those members. The verify setting is held twice,
 * as the word read from the file and as the parsed level that connections use.
 */
#include "engine/settings.h"

#include <QDir>
#include <cstdlib>

#include "kbase/fs.h"
#include "kbase/json.h"
#include "kbase/tls.h"

namespace {

// Takes ownership of a buffer that free() can release. The text is copied before the release, and
// null yields an empty string.
QString take(char* text) {
  const QString s = text ? QString::fromUtf8(text) : QString();
  std::free(text);
  return s;
}

QString string_of(const K_json_node_t* obj, const char* key) {
  const char* v = K_json_object_value_string(obj, key);
  return v ? QString::fromUtf8(v) : QString();
}

}  // namespace

Settings::Settings() {
  const QString dir = getSettingsDir();
  if (dir.isEmpty()) return;
  path_ = QStringLiteral("%1/settings.json").arg(dir);
  loadSettings();
}

QString Settings::getSettingsDir() {
  const QString joined = take(K_fs_path_user_confdir("Halvani Tester"));
  if (joined.isEmpty()) return QString();
  return take(K_fs_path_norm(joined.toLatin1().constData()));
}

// Sections are optional: one that is missing leaves its members as they were, while a key without
// a string value inside a present section empties its member. An unreadable file changes nothing
// except that the warnings are gone.
void Settings::loadSettings() {
  warnings_.clear();
  if (path_.isEmpty()) return;
  K_json_node_t* root = K_json_read_file(path_.toLatin1().constData(), nullptr, 0);
  if (!root) return;
  if (const K_json_node_t* dirs = K_json_object_value(root, "lastdirs");
      dirs && K_json_node_type(dirs) == 1) {
    last_log_dir_ = string_of(dirs, "log");
    last_test_plan_dir_ = string_of(dirs, "testplan");
  }
  if (const K_json_node_t* profile = K_json_object_value(root, "profile");
      profile && K_json_node_type(profile) == 1) {
    bool remember = false;
    // Both the lookup and the value must be true, so a failed lookup counts as not remembered.
    remember_ = K_json_object_value_bool(profile, "remember", &remember) && remember;
    last_profile_ = string_of(profile, "last");
  }
  if (const K_json_node_t* tls = K_json_object_value(root, "tls");
      tls && K_json_node_type(tls) == 1) {
    verify_word_ = string_of(tls, "verify");
    cafile_ = string_of(tls, "cafile");
    kadmin_cafile_ = string_of(tls, "kadmin_cafile");
  }
  K_json_node_destroy(root);
  // Starting from full makes an empty word mean full. A rejected word sets full again, whatever
  // the parser left in verify_, and verify_word_ keeps the rejected text, so the next save writes
  // it back unchanged.
  verify_ = K_TLS_VERIFY_FULL;
  if (!verify_word_.isEmpty() &&
      K_tls_verify_parse(verify_word_.toLatin1().constData(), &verify_) != K_TLS_OK) {
    verify_ = K_TLS_VERIFY_FULL;
    warnings_ << QStringLiteral("Unknown tls verify setting \"%1\": verifying in full")
                     .arg(verify_word_);
  }
  if (verify_ == K_TLS_VERIFY_NONE)
    warnings_ << QStringLiteral("TLS certificates of Halvani are not verified (tls verify none)");
}

void Settings::saveSettings() {
  if (path_.isEmpty()) return;
  if (!QDir().mkpath(getSettingsDir())) return;
  // The tree starts empty, so keys in the old file that this method does not insert are not
  // carried over.
  K_json_node_t* root = K_json_node_create(1);
  K_json_node_t* dirs = K_json_node_create(1);
  K_json_object_insert_string(dirs, "log", last_log_dir_.toLatin1().constData());
  K_json_object_insert_string(dirs, "testplan", last_test_plan_dir_.toLatin1().constData());
  K_json_object_insert(root, "lastdirs", dirs);
  K_json_node_t* profile = K_json_node_create(1);
  K_json_object_insert_bool(profile, "remember", remember_);
  K_json_object_insert_string(profile, "last", last_profile_.toLatin1().constData());
  K_json_object_insert(root, "profile", profile);
  K_json_node_t* tls = K_json_node_create(1);
  K_json_object_insert_string(tls, "verify", verify_word_.toUtf8().constData());
  K_json_object_insert_string(tls, "cafile", cafile_.toUtf8().constData());
  K_json_object_insert_string(tls, "kadmin_cafile", kadmin_cafile_.toUtf8().constData());
  K_json_object_insert(root, "tls", tls);
  // It may name a profile and the trusted certificates: for this user only.
  size_t len = 0;
  char* text = K_json_write(root, K_JSON_WRITE_PRETTY, &len);
  K_json_node_destroy(root);
  if (text) K_fs_file_write_atomic(path_.toLatin1().constData(), text, len, 0600);
  std::free(text);
}

QString Settings::getLastLogDir() const {
  return last_log_dir_.isEmpty() ? QDir::homePath() : last_log_dir_;
}

void Settings::setLastLogDir(const QString& dir) {
  // An empty name is ignored, so the stored directory survives it.
  if (!dir.isEmpty()) last_log_dir_ = dir;
}

QString Settings::getLastTestPlanDir() const {
  return last_test_plan_dir_.isEmpty() ? QDir::homePath() : last_test_plan_dir_;
}

void Settings::setLastTestPlanDir(const QString& dir) {
  if (!dir.isEmpty()) last_test_plan_dir_ = dir;
}

TlsTrust Settings::halvaniTrust() const { return TlsTrust{verify_, cafile_}; }

// verify_ is left out on purpose of the setting: the word "none" loosens halvaniTrust() but not
// this one.
TlsTrust Settings::kadminTrust() const { return TlsTrust{K_TLS_VERIFY_FULL, kadmin_cafile_}; }
