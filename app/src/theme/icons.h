// Icons: the small line icons of the session page and chat panel, drawn from
// a few strokes so they look the same on every desktop and need no icon theme.
// A widget that shows one records its name in the property "icon".
//
// THREADING: GUI thread.
#pragma once

#include <QColor>
#include <QIcon>
#include <QString>

class QToolButton;
class QWidget;

namespace zelk::app {

// name: monitor, tune, restart, chat, hangup, speed, ping, data, cloud, lan,
// help, close, attach, send, upload, download, done, error, folder.
// badge adds a small dot at the top right.
QIcon lineIcon(const QString& name, const QColor& color, bool badge = false);

// A flat tool button with one of these icons that the keyboard reaches too;
// tip is its tooltip and accessible name.
QToolButton* iconButton(const QString& objectName, const QString& tip, const QString& icon, const QColor& color,
                        QWidget* parent);

}  // namespace zelk::app
