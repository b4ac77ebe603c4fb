// A message box that tells something and has the single action "OK", in the
// application's look: the toolkit's stock button (grey, with the desktop's
// tick icon) would stand outside the colour scheme.
//
// THREADING: GUI thread.
#pragma once

#include <QMessageBox>

namespace zelk::app {

// Not yet shown; the caller sets its icon and opens it. The "OK" button is
// the child named "okButton".
QMessageBox* noteBox(const QString& title, const QString& text, QWidget* parent);

}  // namespace zelk::app
