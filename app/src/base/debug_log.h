// The application's debug log: one line per call, tags in the text
// ("[zelk-ffi] ...", "[agent] ..."). Tests read the lines through a Qt message
// handler.
#pragma once

#include <QDebug>
#include <QString>

namespace zelk::app {

inline void debugLog(const QString& line) { qDebug().noquote() << line; }

}  // namespace zelk::app
