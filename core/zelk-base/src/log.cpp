/*
 * Decides which log lines are wanted and writes them as finished text lines. Directive text, from
 * ZELK_LOG on first use or from set_filter, becomes a fallback level plus per-target levels sorted
 * longest target first. enabled lets the first matching target decide, after a check without the
 * lock against the lowest level any rule allows. write builds the line with format_line and hands
 * it to one spdlog logger. A single process-wide State holds filter, sinks and style under a
 * shared_mutex: enabled and write take it shared, and every reconfiguring call takes it exclusive.
 */
#include "zelk/base/log.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace zelk::log {
namespace {

// Level number for "off", one above error (4), so no level passes a directive set to it.
constexpr int kOff = 5;

struct Directive {
  std::string target;  // empty: the default level
  int level;
};

struct Filter {
  std::vector<Directive> directives;  // most specific (longest target) first
  int fallback = static_cast<int>(Level::Info);
  int lowest = static_cast<int>(Level::Info);  // quick rejection
};

// Case-insensitive over ASCII letters. The numbers follow Level's integer order, since enabled
// compares them with static_cast<int>(Level) directly; anything else, empty text included, gives
// nullopt.
std::optional<int> parse_level(std::string_view s) {
  std::string lower;
  for (char c : s) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  if (lower == "trace") return 0;
  if (lower == "debug") return 1;
  if (lower == "info") return 2;
  if (lower == "warn") return 3;
  if (lower == "error") return 4;
  if (lower == "off") return kOff;
  return std::nullopt;
}

// Letters, digits, '_', ':' and '-' only, and never empty.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A bare level sets the fallback (the last one wins), a bare target gets level 0, and target=level
// sets that target; spaces and tabs around pieces are trimmed and empty parts skipped. One bad
// part, or no part at all, rejects the whole text and callers fall back to Filter{}. "warn,
// zelk_net=trace" gives fallback 3, one directive {zelk_net, 0} and lowest 0.
std::optional<Filter> parse_filter(std::string_view text) {
  Filter f;
  bool any = false;
  while (!text.empty()) {
    auto comma = text.find(',');
    auto part = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      if (auto lvl = parse_level(part)) {
        f.fallback = *lvl;
      } else if (valid_target(part)) {
        f.directives.push_back({std::string(part), 0});
      } else {
        return std::nullopt;
      }
    } else {
      auto target = trim(part.substr(0, eq));
      auto lvl = parse_level(trim(part.substr(eq + 1)));
      if (!lvl || !valid_target(target)) return std::nullopt;
      f.directives.push_back({std::string(target), *lvl});
    }
    any = true;
  }
  if (!any) return std::nullopt;
  // Longest first, so enabled meets the most specific match first; the sort is stable, so of two
  // equally long targets, a repeated one included, the one written first wins.
  std::stable_sort(f.directives.begin(), f.directives.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  // The least level any rule lets through; enabled refuses anything below it without the lock.
  f.lowest = f.fallback;
  for (const auto& d : f.directives) f.lowest = std::min(f.lowest, d.level);
  return f;
}

// A directive "zelk_net" matches "zelk_net" and "zelk_net::peer", not "zelk_network".
bool target_matches(std::string_view directive, std::string_view target) {
  if (!target.starts_with(directive)) return false;
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

struct State {
  std::shared_mutex mu;
  Filter filter;
  std::atomic<int> lowest{static_cast<int>(Level::Info)};
  std::shared_ptr<spdlog::logger> logger;
  ConsoleStyle style{};

  State() {
    const char* env = std::getenv("ZELK_LOG");
    filter = (env ? parse_filter(env) : std::nullopt).value_or(Filter{});
    lowest.store(filter.lowest);
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    logger = std::make_shared<spdlog::logger>("zelk", sink);
    // An unset or unparsable ZELK_LOG leaves info everywhere. The pattern prints only the text
    // format_line built, the logger passes every level, and each line is flushed at once.
    logger->set_pattern("%v");
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::trace);
  }
};

// Never destroyed: engine threads of a library (or of a program that returns
// from main while they run) may still log during the process's exit.
State& state() {
  static State* s = new State;
  return *s;
}

// Padded to five characters so messages start in one column.
constexpr std::string_view level_name(Level l) {
  switch (l) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
  }
  return "?";
}

// ANSI escape starting the level's colour; format_line resets it right after the level name.
constexpr std::string_view level_colour(Level l) {
  switch (l) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
  }
  return "";
}

// Display writes the value raw. Auto leaves a non-empty value bare unless it holds a space, double
// quote, '=', backslash or control byte; every other case, including an empty value and any other
// style, is quoted, with quote and backslash escaped, newline, return and tab as \n, \r, \t, and
// other control bytes as \xNN. Bytes 0x80 and up pass unchanged.
void append_value(std::string& out, std::string_view v, FieldStyle style) {
  if (style == FieldStyle::Display) {
    out.append(v);
    return;
  }
  bool plain = !v.empty() && style == FieldStyle::Auto;
  for (char c : v) {
    if (c == ' ' || c == '"' || c == '=' || c == '\\' || static_cast<unsigned char>(c) < 0x20) {
      plain = false;
      break;
    }
  }
  if (plain) {
    out.append(v);
    return;
  }
  out.push_back('"');
  for (char c : v) {
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out.append(fmt::format("\\x{:02x}", static_cast<unsigned char>(c)));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

}  // namespace

// Invalid text does not keep the old filter: it resets to info everywhere. lowest changes under
// the same exclusive lock as the filter it comes from.
void set_filter(std::string_view directives) {
  auto& s = state();
  std::unique_lock lock(s.mu);
  s.filter = parse_filter(directives).value_or(Filter{});
  s.lowest.store(s.filter.lowest);
}

// Only the first matching directive decides, even when stricter than the fallback: with
// "trace,zelk_net=off", an error from zelk_net::peer meets level 5 and is refused.
bool enabled(std::string_view target, Level level) {
  auto& s = state();
  int lvl = static_cast<int>(level);
  if (lvl < s.lowest.load(std::memory_order_relaxed)) return false;
  std::shared_lock lock(s.mu);
  for (const auto& d : s.filter.directives) {
    if (target_matches(d.target, target)) return lvl >= d.level && d.level != kOff;
  }
  return lvl >= s.filter.fallback && s.filter.fallback != kOff;
}

namespace {

// A sink appending plain lines to `file`; null when it cannot be opened.
std::shared_ptr<spdlog::sinks::sink> open_file_sink(const std::filesystem::path& file) {
  // Opened for appending (truncate false), so earlier content stays; spdlog throws when it cannot
  // open, which becomes nullptr.
  try {
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.string(), false);
    sink->set_pattern("%v");
    return sink;
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

// Adds the file beside the current sinks. The exclusive lock keeps the sink list still while write
// logs through it under the shared lock; a failed open returns before the lock and leaves the
// sinks as they were.
bool add_file(const std::filesystem::path& file) {
  auto sink = open_file_sink(file);
  if (!sink) return false;
  auto& s = state();
  std::unique_lock lock(s.mu);
  s.logger->sinks().push_back(std::move(sink));
  return true;
}

// The file becomes the only sink and the style returns to the default, so the file gets lines
// without colour codes.
bool use_file(const std::filesystem::path& file) {
  auto sink = open_file_sink(file);
  if (!sink) return false;
  auto& s = state();
  std::unique_lock lock(s.mu);
  s.logger->sinks().assign(1, std::move(sink));
  s.style = ConsoleStyle{};
  return true;
}

// Every sink, files included, is replaced by a fresh standard-error sink.
void use_console(ConsoleStyle style) {
  auto& s = state();
  std::unique_lock lock(s.mu);
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  sink->set_pattern("%v");
  s.logger->sinks().assign(1, std::move(sink));
  s.style = style;
}

std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields) {
  return format_line(level, target, message, fields, ConsoleStyle{});
}

std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, ConsoleStyle style) {
  // UTC with microseconds: whole seconds go through gmtime_r and the remainder fills the six
  // fractional digits.
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
  std::time_t secs = static_cast<std::time_t>(micros / 1'000'000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  auto stamp = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros % 1'000'000);
  std::string line;
  if (style.colour) {
    line = fmt::format("\x1b[2m{}\x1b[0m {}{}\x1b[0m ", stamp, level_colour(level), level_name(level));
  } else {
    line = fmt::format("{} {} ", stamp, level_name(level));
  }
  if (style.show_target) line.append(fmt::format("{}: ", target));
  line.append(message);
  for (const auto& f : fields) {
    line.push_back(' ');
    line.append(f.key);
    line.push_back('=');
    append_value(line, f.value, f.style);
  }
  return line;
}

// The shared lock keeps style and sinks fixed until the line is out. The level is already in the
// text, so it is logged at info, which the trace-level logger lets through; write does not consult
// the filter.
void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  auto& s = state();
  std::shared_lock lock(s.mu);
  auto line = format_line(level, target, message, fields, s.style);
  s.logger->log(spdlog::level::info, line);
}

}  // namespace zelk::log
