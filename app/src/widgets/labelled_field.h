// Form parts shared by the pages and dialogs: a text field whose label stays
// above it (also once it is filled) with its icon inside at the start, and
// headings made of an icon and a title.
//
// THREADING: GUI thread.
#pragma once

#include <QLineEdit>
#include <QString>

class QBoxLayout;
class QLabel;

namespace zelk::app {

// Adds the label and the field (and `trailing`, when given, at the field's
// end) to `layout`; the field's accessible name is the label.
QLineEdit* addLabelledField(QBoxLayout* layout, const QString& label, const QString& icon, QWidget* parent,
                            QWidget* trailing = nullptr);

// An icon and a title in a row; `scale` enlarges the title's font. The title
// label is the child named "headingText".
QWidget* iconHeading(const QString& icon, const QString& text, double scale, QWidget* parent);

// The heading of a card: an icon and a large title in a row as high as a
// text button, so a card with a button in its header and one without keep
// their titles on one line.
QWidget* cardHeading(const QString& icon, const QString& text, QWidget* parent);

}  // namespace zelk::app
