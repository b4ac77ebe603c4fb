// Icons: the Material icon font built into the program (Debian's
// fonts-material-design-icons-iconfont), drawn in the colour the caller
// chooses, so every screen shows the same icons on every desktop without an
// icon theme. Icons are asked for by short names; a label that shows one
// records its name in the property "icon", a button in "iconName" (buttons
// have an "icon" property of their own).
//
// THREADING: GUI thread.
#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>
#include <QStringList>

class QLabel;
class QToolButton;
class QWidget;

namespace zelk::app {

// The family of the built-in icon font (loaded on first use).
QString iconFontFamily();
// Every icon name, and the font's character for one (0 for an unknown name).
// Any name followed by "_outlined" is the same icon in the outlined style.
QStringList iconNames();
char32_t iconCodepoint(const QString& name);

// The size, in logical pixels, at which icons are drawn: on buttons, in
// entries and beside texts alike.
inline constexpr int kIconSize = 24;

// badge adds a small dot at the top right.
QIcon materialIcon(const QString& name, const QColor& color, bool badge = false);
QPixmap iconPixmap(const QString& name, const QColor& color, int size);
// A label that shows one icon of `size` pixels.
QLabel* iconLabel(const QString& name, const QColor& color, int size, QWidget* parent);

// A flat tool button with one of these icons that the keyboard reaches too;
// tip is its tooltip and accessible name.
QToolButton* iconButton(const QString& objectName, const QString& tip, const QString& icon, const QColor& color,
                        QWidget* parent);

}  // namespace zelk::app
