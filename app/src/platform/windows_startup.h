// WindowsStartup: the "Start with Windows" switch. On Linux it is the XDG
// autostart entry Brevane.desktop in the user's autostart folder, whose Exec
// line starts this program hidden ("--minimized"). The entry's presence is
// the truth; its command is not compared.
//
// THREADING: event loop; each call reads or writes the file and returns.
#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace zelk::app {

class WindowsStartup {
 public:
  // `autostartDir` empty: $XDG_CONFIG_HOME/autostart (~/.config/autostart).
  explicit WindowsStartup(QString valueName = QStringLiteral("Brevane"), QString autostartDir = {},
                          QString programPath = {});

  bool isEnabled() const;
  bool setEnabled(bool on);
  // The Exec value: the quoted program path and " --minimized".
  QString command() const;
  QString entryPath() const;
  // The arguments the desktop would run the entry with, or nothing.
  std::optional<QStringList> execArguments() const;

  // Desktop Entry quoting of one argument for an Exec value (before the
  // string-value escaping of the file).
  static QString quoteExecArg(const QString& arg);
  // The arguments of an Exec line as the Desktop Entry rules read them.
  static std::optional<QStringList> parseExec(const QString& value);

 private:
  QString valueName_;
  QString dir_;
  QString program_;
};

}  // namespace zelk::app
