/*
 * Builds an unshown QMessageBox whose only button is a flat "OK" that is both its default and its
 * escape button, so Enter and Escape each accept it.
 */
#include "widgets/note_box.h"

#include <QPushButton>

namespace zelk::app {

QMessageBox* noteBox(const QString& title, const QString& text, QWidget* parent) {
  auto* box = new QMessageBox(QMessageBox::NoIcon, title, text, QMessageBox::NoButton, parent);
  auto* ok = new QPushButton(QStringLiteral("OK"), box);
  ok->setObjectName(QStringLiteral("okButton"));
  ok->setProperty("textButton", true);
  box->addButton(ok, QMessageBox::AcceptRole);
  box->setDefaultButton(ok);
  box->setEscapeButton(ok);
  return box;
}

}  // namespace zelk::app
