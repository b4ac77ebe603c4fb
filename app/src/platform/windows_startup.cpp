/*
 * Reads and writes an XDG autostart desktop entry for the start-at-login switch. Writing quotes
 * the program path by the Exec rules (quoteExecArg) and then applies the file's string escapes
 * (escapeValue). Reading (execArguments) undoes these in the opposite order, first unescapeValue
 * and then parseExec. isEnabled only asks whether the file has a [Desktop Entry] group with a
 * non-empty Exec. setEnabled(false) uses that same test before it deletes anything.
 */
#include "platform/windows_startup.h"

#include "base/debug_log.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTextStream>

namespace zelk::app {
namespace {

// The string-value escapes of a desktop file.
QString escapeValue(const QString& s) {
  QString out;
  for (QChar c : s) {
    if (c == u'\\') out += QStringLiteral("\\\\");
    else if (c == u'\n') out += QStringLiteral("\\n");
    else if (c == u'\t') out += QStringLiteral("\\t");
    else if (c == u'\r') out += QStringLiteral("\\r");
    else out += c;
  }
  return out;
}

// Reverses escapeValue and also accepts "\s" as a space. A backslash before any other character
// yields that character. A backslash at the very end is kept as it is.
QString unescapeValue(const QString& s) {
  QString out;
  for (qsizetype i = 0; i < s.size(); ++i) {
    if (s[i] == u'\\' && i + 1 < s.size()) {
      const QChar n = s[++i];
      out += n == u'n' ? QChar(u'\n') : n == u't' ? QChar(u'\t') : n == u'r' ? QChar(u'\r') : n == u's' ? QChar(u' ') : n;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The key's raw value from the [Desktop Entry] group, or nothing.
std::optional<QString> readKey(const QString& path, const QString& key, bool* isEntry) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly | QIODevice::Text)) return std::nullopt;
  QTextStream in(&f);
  // Only keys inside [Desktop Entry] count. Once another group header appears, later lines are
  // skipped until that group comes back.
  bool inGroup = false;
  std::optional<QString> value;
  while (!in.atEnd()) {
    const QString line = in.readLine().trimmed();
    if (line.startsWith(u'[')) {
      inGroup = line == QStringLiteral("[Desktop Entry]");
      if (inGroup && isEntry) *isEntry = true;
      continue;
    }
    if (!inGroup) continue;
    const auto eq = line.indexOf(u'=');
    // Each match overwrites the value, so with a repeated key the last one wins. A line that
    // starts with "=" has no key and is skipped.
    if (eq > 0 && line.left(eq).trimmed() == key) value = line.mid(eq + 1).trimmed();
  }
  return value;
}

}  // namespace

WindowsStartup::WindowsStartup(QString valueName, QString autostartDir, QString programPath)
    : valueName_(std::move(valueName)), dir_(std::move(autostartDir)), program_(std::move(programPath)) {
  // Empty arguments pick the per-user defaults: the autostart folder under the generic config
  // location, and this running executable.
  if (dir_.isEmpty()) dir_ = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/autostart";
  if (program_.isEmpty()) program_ = QCoreApplication::applicationFilePath();
}

QString WindowsStartup::entryPath() const { return QDir(dir_).filePath(valueName_ + ".desktop"); }

QString WindowsStartup::quoteExecArg(const QString& arg) {
  QString out = QStringLiteral("\"");
  for (QChar c : arg) {
    if (c == u'"' || c == u'`' || c == u'$' || c == u'\\') out += u'\\';
    // A percent is doubled (%% stands for a literal percent in Exec), and parseExec collapses it
    // back. Example: "a%1" becomes "\"a%%1\"" and parses back to "a%1".
    if (c == u'%') out += u'%';  // a literal percent is doubled
    out += c;
  }
  return out + u'"';
}

// Splits on unquoted spaces, and runs of spaces make no empty arguments. A quoted "" does give an
// empty argument, because `have` is set by the opening quote. An unclosed quote makes the whole
// value unreadable, giving nullopt.
std::optional<QStringList> WindowsStartup::parseExec(const QString& value) {
  QStringList args;
  QString cur;
  bool inQuotes = false, have = false;
  for (qsizetype i = 0; i < value.size(); ++i) {
    const QChar c = value[i];
    if (inQuotes) {
      // Inside quotes a backslash takes the next character literally. This undoes the escape
      // quoteExecArg put before " ` $ and \.
      if (c == u'\\' && i + 1 < value.size()) cur += value[++i];
      else if (c == u'"') inQuotes = false;
      else cur += c;
    } else if (c == u'"') {
      inQuotes = have = true;
    } else if (c == u' ') {
      if (have) args << cur;
      cur.clear();
      have = false;
    } else if (c == u'%' && i + 1 < value.size() && value[i + 1] == u'%') {
      cur += c, ++i, have = true;
    } else {
      cur += c, have = true;
    }
  }
  if (inQuotes) return std::nullopt;
  if (have) args << cur;
  // The doubled percents kept inside and outside quotes are collapsed here, in one place, after
  // splitting.
  for (auto& a : args) a.replace(QStringLiteral("%%"), QStringLiteral("%"));
  return args;
}

QString WindowsStartup::command() const { return quoteExecArg(program_) + QStringLiteral(" --minimized"); }

std::optional<QStringList> WindowsStartup::execArguments() const {
  const auto exec = readKey(entryPath(), QStringLiteral("Exec"), nullptr);
  if (!exec) return std::nullopt;
  // Round trip for a backslash in the path: quoteExecArg makes it two backslashes and escapeValue
  // makes those four. unescapeValue brings them back to two, and parseExec leaves one.
  return parseExec(unescapeValue(*exec));
}

bool WindowsStartup::isEnabled() const {
  bool isEntry = false;
  const auto exec = readKey(entryPath(), QStringLiteral("Exec"), &isEntry);
  // The command is not compared, so an entry that another program wrote with any non-empty Exec
  // counts as enabled.
  return isEntry && exec && !exec->isEmpty();
}

bool WindowsStartup::setEnabled(bool on) {
  if (!on) {
    // Only an entry of the expected shape is ours to remove.
    if (!isEnabled()) return true;
    if (!QFile::remove(entryPath())) {
      debugLog(QStringLiteral("[startup] write failed: cannot remove ") + entryPath());
      return false;
    }
    return true;
  }
  // mkpath fails when a part of the path is an existing ordinary file, and then nothing is
  // written.
  if (!QDir().mkpath(dir_)) {
    debugLog(QStringLiteral("[startup] write failed: cannot create ") + dir_);
    return false;
  }
  // QSaveFile writes to a temporary file and replaces the entry only on commit(). A failed write
  // therefore leaves any earlier entry whole, and a repeat setEnabled(true) simply rewrites the
  // same content.
  QSaveFile f(entryPath());
  if (!f.open(QIODevice::WriteOnly | QIODevice::Text)) {
    debugLog(QStringLiteral("[startup] write failed: ") + f.errorString());
    return false;
  }
  QTextStream out(&f);
  out << "[Desktop Entry]\n"
      << "Type=Application\n"
      << "Name=" << valueName_ << "\n"
      << "Exec=" << escapeValue(command()) << "\n"
      << "X-GNOME-Autostart-enabled=true\n";
  out.flush();
  if (!f.commit()) {
    debugLog(QStringLiteral("[startup] write failed: ") + f.errorString());
    return false;
  }
  return true;
}

}  // namespace zelk::app
