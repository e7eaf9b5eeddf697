// Applying, saving and deleting profiles, and the Profiles menu.

#include <QFile>
#include <QTimer>

#include "engine/profile.h"
#include "engine/tester_engine.h"

void TesterEngine::populateProfiles() {
  view_->setProfileNames(Profile::getProfileNames(), settings_.getRememberProfile());
}

void TesterEngine::loadProfile(const QString& name) {
  // The name must be among the files listed and also be usable as a file name; otherwise nothing
  // of the current state changes.
  if (!Profile::getProfileNames().contains(name) || !testPlanNameUsable(name)) {
    view_->showStatusMessage(QStringLiteral("Could not load profile: %1").arg(name), 30000);
    return;
  }
  Profile p(name, store_);
  if (!p.clearSecrets().isEmpty()) {
    // The names are copied now because saveProfile() empties that list, and the message below
    // still needs them.
    const QString keys = p.clearSecrets().join(QStringLiteral(", "));
    // The file is rewritten only once the store holds them.
    if (store_ && p.storeSecrets() && p.saveProfile()) {
      view_->showMessage(TesterView::kWarning, QStringLiteral("Warning"),
                         QStringLiteral("Profile %1 held %2 in clear text: moved to the "
                                        "credential store")
                             .arg(name, keys));
    } else {
      view_->showMessage(TesterView::kWarning, QStringLiteral("Warning"),
                         QStringLiteral("Profile %1 holds %2 in clear text: no credential store "
                                        "is reachable, so the file stays as it is")
                             .arg(name, keys));
    }
  }
  // The open plan is closed before the new values arrive. One is opened again near the end only if
  // the profile names it.
  closeTestPlan();
  profileName = name;
  settings_.setLastProfile(name);
  form_.kelvaraUsername = p.kelvaraUsername;
  form_.kelvaraPassword = p.kelvaraPassword;
  form_.kelvaraAPIKeyID = p.kelvaraAPIKeyID;
  form_.kelvaraAPIKeySecret = p.kelvaraAPIKeySecret;
  form_.kelvaraProfileIDU = p.kelvaraProfileIDU;
  form_.kelvaraProfileIDK = p.kelvaraProfileIDK;
  // The form field and the engine's own copy are set together; saveProfile() later reads the
  // engine's copy.
  location = form_.halvaniLocation = p.halvaniLocation;
  sharedSecret = form_.halvaniSharedSecret = p.halvaniSharedSecret;
  form_.halvaniFlags = p.halvaniFlags;
  form_.logDir = p.loggingLogDir;
  // setLogDir() reads the form's directory, so it has to follow the assignment above.
  setLogDir();
  // A connectivity that is not among the entries leaves nothing selected, instead of keeping the
  // previous profile's choice.
  if (!form_.deviceDeviceConnectivity.select(p.deviceConnectivity, Qt::CaseSensitive))
    form_.deviceDeviceConnectivity.index = -1;
  // The saved texts go into the edit fields, and the two commits below look them up or add them as
  // entries. An empty text is not committed, so its index stays at -1.
  form_.deviceDevicePath.index = -1;
  form_.deviceDevicePath.editText = p.devicePath;
  form_.deviceDeviceType.index = -1;
  form_.deviceDeviceType.editText = p.deviceType;
  commitDevicePathData();
  commitDeviceTypeData();
  // A location that cannot be split leaves no host and port 0, the state in which saveProfile()
  // writes an empty location.
  if (!p.kadminLocation.isEmpty() && !splitLocation(p.kadminLocation, kadminHost, kadminPort)) {
    kadminHost.clear();
    kadminPort = 0;
  }
  kadminLogLevel = p.kadminLogLevel;
  if (!p.testPlanFilename.isEmpty()) openTestPlan(p.testPlanFilename);
  // The choice of login follows from the profile's data: 1 when there is an API key ID, otherwise
  // 0.
  form_.kelvaraAuth = form_.kelvaraAPIKeyID.isEmpty() ? 0 : 1;
  view_->showStatusMessage(QStringLiteral("loaded profile: %1").arg(name), 30000);
}

// Saves the current values under a name asked for, with the present profile's name offered.
// Cancelling or an empty name changes nothing.
void TesterEngine::saveProfile() {
  bool ok = false;
  const QString name =
      view_->askText(QStringLiteral("Save Profile"), QStringLiteral("Profile Name:"), profileName, &ok);
  if (!ok || name.isEmpty()) return;
  if (!testPlanNameUsable(name)) {
    view_->showMessage(TesterView::kCritical, QStringLiteral("Error"),
                       QStringLiteral("Could not save profile: %1").arg(name));
    return;
  }
  profileName = name;
  settings_.setLastProfile(name);
  // The constructor loads whatever is already stored under this name. All of its fields are
  // assigned below, so no old value survives; a field added to Profile needs a line here and in
  // loadProfile().
  Profile p(name, store_);
  p.kelvaraUsername = form_.kelvaraUsername;
  p.kelvaraPassword = form_.kelvaraPassword;
  p.kelvaraAPIKeyID = form_.kelvaraAPIKeyID;
  p.kelvaraAPIKeySecret = form_.kelvaraAPIKeySecret;
  p.kelvaraProfileIDU = form_.kelvaraProfileIDU;
  p.kelvaraProfileIDK = form_.kelvaraProfileIDK;
  // Location and shared secret come from the engine's members, not from the form fields.
  p.halvaniLocation = location;
  p.halvaniSharedSecret = sharedSecret;
  p.halvaniFlags = form_.halvaniFlags;
  p.loggingLogDir = form_.logDir;
  p.deviceConnectivity = form_.deviceDeviceConnectivity.currentText();
  p.devicePath = form_.deviceDevicePath.currentText();
  p.deviceType = form_.deviceDeviceType.currentText();
  // Host and port are saved only as a pair, such as "host:8080"; if either is missing the location
  // is empty.
  p.kadminLocation = !kadminHost.isEmpty() && kadminPort != 0
                         ? QStringLiteral("%1:%2").arg(kadminHost).arg(kadminPort)
                         : QString();
  p.kadminLogLevel = kadminLogLevel;
  p.testPlanFilename = testPlanFile;
  if (!p.saveProfile())
    view_->showMessage(TesterView::kWarning, QStringLiteral("Warning"),
                       QStringLiteral("No credential store is reachable: the profile's "
                                      "passwords and secrets were not saved"));
  // The names are read from the directory again so that a new profile shows up in the menu.
  populateProfiles();
}

void TesterEngine::deleteProfile(const QString& name) {
  // A deleted profile must not stay recorded as the last one used.
  if (name == settings_.getLastProfile()) settings_.setLastProfile(QString());
  // Only the path is needed here, so no store is passed and no secrets are fetched.
  const Profile p(name, nullptr);
  if (p.exists()) {
    QFile::remove(p.path());
    // The secrets live outside the file and would outlast it if they were not removed as well.
    Profile::removeSecrets(name, store_);
  }
  // The zero timer runs from the event loop after this call has returned, so the list of names is
  // not replaced while the caller is still at work.
  QTimer::singleShot(0, this, &TesterEngine::populateProfiles);
}

void TesterEngine::rememberProfile(bool checked) { settings_.setRememberProfile(checked); }
