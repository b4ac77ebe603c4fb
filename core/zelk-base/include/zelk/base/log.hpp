#pragma once
// Structured logging: one line per event with UTC time, level, target (the
// module path of the code, e.g. "zelk_net::rendezvous"), a fixed message and
// key=value fields. The level filter comes from ZELK_LOG (directives such as
// "debug" or "warn,zelk_core::host=trace"); "info" when unset or invalid.
//
// Threading: every function may be called from any thread.

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace zelk::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// How a field's value is written: Auto quotes it only when it holds blanks,
// quotes or control characters; Quoted always (a text given as a string);
// Display never (an error or a summary shown as its display text).
enum class FieldStyle { Auto, Quoted, Display };

struct Field {
  std::string_view key;
  std::string value;
  FieldStyle style = FieldStyle::Auto;
};

template <class T>
Field kv(std::string_view key, const T& value) {
  return Field{key, fmt::format("{}", value)};
}
template <class T>
Field text(std::string_view key, const T& value) {
  return Field{key, fmt::format("{}", value), FieldStyle::Quoted};
}
template <class T>
Field display(std::string_view key, const T& value) {
  return Field{key, fmt::format("{}", value), FieldStyle::Display};
}

// Replaces the filter (the syntax of ZELK_LOG). An invalid text gives "info".
void set_filter(std::string_view directives);
bool enabled(std::string_view target, Level level);

// Also append every line to this file; false when it cannot be opened.
bool add_file(const std::filesystem::path& file);

// Where lines go instead of the default (standard error, with targets, no
// colour). use_file: this file alone, appended and created when missing,
// with targets and no colour; false (and nothing changed) when it cannot be
// opened. use_console: standard error with the given layout; colour shows the
// level in colour and dims the time stamp.
struct ConsoleStyle {
  bool show_target = true;
  bool colour = false;
};
bool use_file(const std::filesystem::path& file);
void use_console(ConsoleStyle style);

// Formats one line without writing it (tests and the file sink share it).
std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields);
std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, ConsoleStyle style);

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields);

inline void trace(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) {
  if (enabled(target, Level::Trace)) write(Level::Trace, target, msg, f);
}
inline void debug(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) {
  if (enabled(target, Level::Debug)) write(Level::Debug, target, msg, f);
}
inline void info(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) {
  if (enabled(target, Level::Info)) write(Level::Info, target, msg, f);
}
inline void warn(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) {
  if (enabled(target, Level::Warn)) write(Level::Warn, target, msg, f);
}
inline void error(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) {
  if (enabled(target, Level::Error)) write(Level::Error, target, msg, f);
}

}  // namespace zelk::log
