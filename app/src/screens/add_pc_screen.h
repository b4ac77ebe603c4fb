// AddPcScreen: the page on which this device pairs with a PC from the PC's
// ID, the pairing code the PC shows and a name to list it under. It answers
// true (signal `answered`) when pairing succeeded; "Back" leaves without an
// answer (signal `left`).
//
// THREADING: GUI thread; answers arriving after the page is gone are dropped.
#pragma once

#include "service/remote_service.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QWidget>

#include <optional>

namespace zelk::app {

std::optional<QString> validatePcId(const QString& value);
std::optional<QString> validatePairingCode(const QString& value);

class AddPcScreen : public QWidget {
  Q_OBJECT
 public:
  explicit AddPcScreen(RemoteService& service, QWidget* parent = nullptr);

  QLineEdit* idField() const { return id_; }
  QLineEdit* codeField() const { return code_; }
  QLineEdit* nameField() const { return name_; }
  QLabel* idError() const { return idError_; }
  QLabel* codeError() const { return codeError_; }
  QLabel* nameError() const { return nameError_; }
  QLabel* errorText() const { return error_; }
  QPushButton* pairButton() const { return pair_; }
  bool busy() const { return busy_; }

 signals:
  void answered(bool paired);
  void left();

 private:
  void pair();
  void setBusy(bool busy);

  RemoteService& svc_;
  bool busy_ = false;
  QLineEdit* id_;
  QLineEdit* code_;
  QLineEdit* name_;
  QLabel* idError_;
  QLabel* codeError_;
  QLabel* nameError_;
  QLabel* error_;
  QPushButton* pair_;
  QToolButton* back_;
};

}  // namespace zelk::app
