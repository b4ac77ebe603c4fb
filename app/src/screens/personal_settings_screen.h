// PersonalSettingsScreen: the Settings page: this device's name, the access
// password, start at sign-in, running as a system service, the rendezvous
// server, the About box and this device's fingerprint.
//
// Turning the service on or off ends in a restart of the program (`restart`),
// because the remote service is chosen once at start-up; `restart` answers
// false when the new copy could not be started.
//
// THREADING: GUI thread.
#pragma once

#include "service/remote_service.h"

#include "widgets/list_entry.h"
#include "widgets/toggle_switch.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QWidget>

#include <functional>

namespace zelk::app {

class AgentInstaller;
class AppState;

class PersonalSettingsScreen : public QWidget {
  Q_OBJECT
 public:
  PersonalSettingsScreen(RemoteService& service, bool realEngine, AppState& state, AgentInstaller& installer,
                         bool serviceInstalled, std::function<bool()> restart, QWidget* parent = nullptr);

  QLineEdit* nameField() const { return name_; }
  QToolButton* saveNameButton() const { return saveName_; }
  QLineEdit* addrField() const { return addr_; }
  QToolButton* saveAddrButton() const { return saveAddr_; }
  ListEntry* passwordEntry() const { return password_; }
  QLabel* passwordSubtitle() const { return passwordSub_; }
  QLabel* keyringNote() const { return keyringNote_; }
  ToggleSwitch* startSwitch() const { return start_; }
  ToggleSwitch* serviceSwitch() const { return service_; }
  QLabel* serviceSubtitle() const { return serviceSub_; }
  QLabel* fingerprintLabel() const { return fingerprint_; }
  ListEntry* aboutEntry() const { return about_; }
  QString aboutText() const;
  bool busy() const { return busy_; }

 private:
  void redraw();
  void saveName();
  void saveAddr();
  void changePassword();
  void setService(bool on);
  void snack(const QString& text);

  RemoteService& svc_;
  bool realEngine_;
  AppState& state_;
  AgentInstaller& installer_;
  std::function<bool()> restart_;
  QString fingerprintText_;
  bool busy_ = false;
  bool serviceOn_;

  QLineEdit* name_;
  QToolButton* saveName_;
  QLineEdit* addr_;
  QToolButton* saveAddr_;
  ListEntry* password_;
  QLabel* passwordSub_;
  QLabel* keyringNote_;
  ToggleSwitch* start_;
  ToggleSwitch* service_;
  QLabel* serviceSub_;
  ListEntry* about_;
  QLabel* fingerprint_;
};

}  // namespace zelk::app
