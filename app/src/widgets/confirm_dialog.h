// ConfirmDialog: a modal question with "Cancel" and a filled button that
// confirms. Closing it any other way counts as cancel; so does the end of the
// widget that asked.
//
// THREADING: GUI thread.
#pragma once

#include <QDialog>
#include <QFuture>

namespace zelk::app {

class ConfirmDialog : public QDialog {
  Q_OBJECT
 public:
  // Completes true only when the confirming button was pressed; `icon`, when
  // given, stands above the title.
  static QFuture<bool> ask(QWidget* parent, const QString& title, const QString& text, const QString& confirm,
                           const QString& icon = {});

 private:
  ConfirmDialog(QWidget* parent, const QString& title, const QString& text, const QString& confirm,
                const QString& icon);
};

}  // namespace zelk::app
