/*
 * Loads, checks, writes and describes the agent's TOML configuration. parse_config reads the file
 * through read_config_text, which accepts only a regular file of up to 1 MiB. It then checks
 * UTF-8, skips a leading byte order mark, parses with toml++ and copies the known keys into
 * AgentConfig through fill, refusing a schema newer than kConfigSchema. save_config goes the other
 * way: serialize_config renders a fixed key order under kHeader, and write_private_file puts the
 * text in place through a uniquely named, locked temporary and a rename. remove_stale_temporaries
 * deletes such temporaries only when no writer still holds their lock.
 */
#include "zelk/agent/agent_config.hpp"

#include <cerrno>
#include <limits>
#include <optional>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "directory_sync.hpp"
#include "text_utf8.hpp"
#include "zelk/files/file_handle.hpp"
#include "zelk/agent/agent_paths.hpp"
#include "zelk/base/log.hpp"

namespace zelk::agent {
namespace fs = std::filesystem;
namespace {

// Log target for the messages of remove_stale_temporaries and save_config.
constexpr std::string_view kTarget = "zelk_agent::config";

// Written verbatim at the top of every saved file; since these are TOML comments, loading skips
// them.
constexpr std::string_view kHeader =
    "# ZelkApp unattended agent configuration.\n"
    "# Written by `zelk-agent install`; readable only by SYSTEM and Administrators.\n"
    "# `password_dpapi` is a DPAPI machine-scope blob - do not hand-edit it.\n"
    "\n";

std::string where(const toml::source_region& src) {
  return fmt::format("at line {}, column {}", src.begin.line, src.begin.column);
}

// Reads one key into `out`; an error text when the value has the wrong type.
template <class T>
std::optional<std::string> read_string(const toml::table& t, std::string_view key, T& out) {
  const toml::node* node = t.get(key);
  if (node == nullptr) return std::nullopt;
  // value_exact accepts only a real TOML string, so an integer or boolean under the key is an
  // error rather than being converted.
  auto v = node->value_exact<std::string>();
  if (!v) return fmt::format("invalid type for `{}`: expected a string {}", key, where(node->source()));
  out = *v;
  return std::nullopt;
}

// Copies the known keys of a parsed table into c and returns the first error text. Keys it never
// looks up are ignored, and an absent optional key leaves the default already in c.
std::optional<std::string> fill(const toml::table& t, AgentConfig& c) {
  if (const toml::node* node = t.get("version")) {
    auto v = node->value_exact<std::int64_t>();
    if (!v) return fmt::format("invalid type for `version`: expected an integer {}", where(node->source()));
    // TOML integers are signed 64-bit, so both ends are checked before narrowing: -1 and
    // 4294967296 are refused, while 0 and 4294967295 pass.
    if (*v < 0 || *v > std::numeric_limits<std::uint32_t>::max()) {
      return fmt::format("invalid value for `version`: {} is out of range for u32 {}", *v, where(node->source()));
    }
    c.version = static_cast<std::uint32_t>(*v);
  }
  // rendezvous is the only required key; its presence is tested first because read_string treats
  // an absent key as success.
  if (t.get("rendezvous") == nullptr) return std::string("missing field `rendezvous`");
  if (auto e = read_string(t, "rendezvous", c.rendezvous)) return e;
  if (auto e = read_string(t, "display_name", c.display_name)) return e;
  if (const toml::node* node = t.get("technicians")) {
    const toml::array* arr = node->as_array();
    if (arr == nullptr) return fmt::format("invalid type for `technicians`: expected an array {}", where(node->source()));
    // One wrong element fails the whole load, leaving technicians partly filled in a config that
    // the caller discards.
    for (const auto& item : *arr) {
      auto v = item.value_exact<std::string>();
      if (!v) return fmt::format("invalid type in `technicians`: expected a string {}", where(item.source()));
      c.technicians.push_back(*v);
    }
  }
  if (const toml::node* node = t.get("allow_any")) {
    auto v = node->value_exact<bool>();
    if (!v) return fmt::format("invalid type for `allow_any`: expected a boolean {}", where(node->source()));
    c.allow_any = *v;
  }
  if (auto e = read_string(t, "password_dpapi", c.password_dpapi)) return e;
  if (auto e = read_string(t, "owner_sid", c.owner_sid)) return e;
  return std::nullopt;
}

// Far beyond any real configuration; more is not read into memory.
constexpr std::size_t kMaxConfigBytes = 1024 * 1024;

// The whole file, when it is a regular file of at most kMaxConfigBytes; a
// FIFO or a device in its place is refused without waiting on it or reading it.
std::optional<std::string> read_config_text(const fs::path& path, std::string& out) {
  // Formats errno right after the failing call, before the Closer's close runs on return.
  auto os_error = [] { return std::error_code(errno, std::generic_category()).message(); };
  // O_NONBLOCK keeps open from waiting for a writer when a FIFO sits at the path, and O_NOCTTY
  // keeps a terminal device from becoming the controlling terminal.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return os_error();
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // The type is checked on the open descriptor, so it describes the very file that is read, even
  // if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return os_error();
  if (S_ISDIR(st.st_mode)) return std::error_code(EISDIR, std::generic_category()).message();
  if (!S_ISREG(st.st_mode)) return std::string("not a regular file");
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error();
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Checked after each chunk, so at most one 8 KiB buffer past the limit is held; a file of
    // exactly 1 MiB is accepted.
    if (out.size() > kMaxConfigBytes) return std::string("file larger than 1 MiB");
  }
  return std::nullopt;
}

}  // namespace

std::string toml_quote(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

AgentResult<AgentConfig> load_config() { return parse_config(config_path()); }

AgentResult<AgentConfig> parse_config(const fs::path& path) {
  auto read_error = [&](std::string cause) {
    return agent_fail(AgentError(
        fmt::format("cannot read {} - has `zelk-agent install` been run on this machine?", path.string()),
        std::move(cause)));
  };
  std::string text;
  if (auto failed = read_config_text(path, text)) return read_error(*failed);
  // Checked before parsing, so a file in another encoding fails as a read error rather than a
  // parse error.
  if (!valid_utf8(text)) return read_error("stream did not contain valid UTF-8");

  AgentConfig config;
  auto parse_error = [&](std::string cause) {
    return agent_fail(AgentError(fmt::format("cannot parse {}", path.string()), std::move(cause)));
  };
  try {
    std::string_view body = text;
    // Skipping a UTF-8 byte order mark lets a file saved by an editor that adds one still parse.
    if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
    toml::table table = toml::parse(body, path.string());
    // Wrong types and a missing rendezvous come back as text and share the "cannot parse" message
    // with syntax errors such as duplicate keys.
    if (auto e = fill(table, config)) return parse_error(*e);
  } catch (const toml::parse_error& e) {
    return parse_error(fmt::format("{} {}", e.description(), where(e.source())));
  }
  // Only a newer schema is refused; an older one, including 0, loads as it is.
  if (config.version > kConfigSchema) {
    return agent_fail(AgentError(fmt::format("{} was written by a newer zelk-agent (schema {} > {}); upgrade the agent",
                                             path.string(), config.version, kConfigSchema)));
  }
  return config;
}

// Emits every field in a fixed order, so saving the same config twice gives the same bytes.
// technicians is written as [] when empty, on one line for one entry, and one entry per line with
// a trailing comma for more. Keys that AgentConfig does not hold are not written back.
std::string serialize_config(const AgentConfig& c) {
  std::string out(kHeader);
  out += fmt::format("version = {}\n", c.version);
  out += "rendezvous = " + toml_quote(c.rendezvous) + "\n";
  out += "display_name = " + toml_quote(c.display_name) + "\n";
  if (c.technicians.empty()) {
    out += "technicians = []\n";
  } else if (c.technicians.size() == 1) {
    out += "technicians = [" + toml_quote(c.technicians.front()) + "]\n";
  } else {
    out += "technicians = [\n";
    for (const auto& t : c.technicians) out += "    " + toml_quote(t) + ",\n";
    out += "]\n";
  }
  out += fmt::format("allow_any = {}\n", c.allow_any);
  out += "password_dpapi = " + toml_quote(c.password_dpapi) + "\n";
  out += "owner_sid = " + toml_quote(c.owner_sid) + "\n";
  return out;
}

namespace {

constexpr std::string_view kTemporarySuffix = ".tmp";
constexpr std::size_t kTemporaryHexDigits = 16;

// "<file>.<16 lower-case hex digits>.tmp": the temporary names
// write_private_file gives.
bool is_private_temporary_name(std::string_view name) {
  // Example: "agent.toml.0123456789abcdef.tmp" loses ".tmp", leaving 27 characters; the last 16
  // are hex and the one before them is a dot, so the name matches.
  if (!name.ends_with(kTemporarySuffix)) return false;
  name.remove_suffix(kTemporarySuffix.size());
  // Room for 16 hex digits, the dot before them and at least one character of the file name.
  if (name.size() < kTemporaryHexDigits + 2) return false;
  auto hex = name.substr(name.size() - kTemporaryHexDigits);
  for (char c : hex) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return name[name.size() - kTemporaryHexDigits - 1] == '.';
}

}  // namespace

AgentResult<void> write_private_file(const fs::path& path, std::string_view text) {
  auto os_error = [](int e) { return std::error_code(e, std::generic_category()).message(); };
  // A name of its own for each writer: two writers at once never remove or
  // truncate each other's file, and the last rename wins whole. The writer
  // holds a lock on its temporary until the rename is done, which tells
  // remove_stale_temporaries a live write from the leftover of a killed one.
  fs::path tmp;
  files::FileHandle fd;
  // Up to 8 fresh random names are tried. Only a name clash (EEXIST) leads to another try; any
  // other open error stops at once.
  for (int attempt = 0; !fd && attempt < 8; ++attempt) {
    tmp = path;
    std::uint64_t random = 0;
    // If getrandom fails or returns short, the name still varies by process id and attempt number.
    if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) random ^= ::getpid() + attempt;
    tmp += fmt::format(".{:016x}{}", random, kTemporarySuffix);
    // O_EXCL with O_NOFOLLOW only ever creates a new file, never opening an existing file or a
    // symlink at the name; mode 0600 keeps it private from creation.
    fd = files::FileHandle(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && errno != EEXIST) break;
  }
  if (!fd) return agent_fail(AgentError(os_error(errno)));
  auto fail = [&](int e) {
    ::unlink(tmp.c_str());
    return agent_fail(AgentError(os_error(e)));
  };
  // The lock is taken before any write, so remove_stale_temporaries never finds an unlocked
  // temporary belonging to a live writer.
  if (::flock(fd.get(), LOCK_EX) != 0) return fail(errno);
  if (auto ec = files::write_all(fd.get(), text)) return fail(ec.value());
  // The data reaches the disk before the rename, so after a crash the path holds either the old
  // file or the complete new one.
  if (::fsync(fd.get()) != 0) return fail(errno);
  // rename replaces path in one step; the lock is released when fd is destroyed on return.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
  sync_parent_directory(path);
  return {};
}

void remove_stale_temporaries(const fs::path& dir) {
  std::error_code ec;
  // An error opening or stepping through the directory ends the sweep silently.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_private_temporary_name(name)) continue;
    const fs::path path = it->path();
    // O_NONBLOCK and O_NOFOLLOW keep a FIFO or symlink with a matching name from stalling or
    // redirecting the sweep; the regular-file check then skips it.
    files::FileHandle fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat held {};
    if (!fd || ::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode)) continue;
    // Locked: a writer is still at work on it.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // Only the file that was checked, not one that has since taken the name.
    struct stat named {};
    // Compares the device and inode of the locked file with what the name points to now; on a
    // mismatch the name was replaced, and that file is left alone.
    if (::lstat(path.c_str(), &named) != 0 || named.st_dev != held.st_dev || named.st_ino != held.st_ino) continue;
    if (::unlink(path.c_str()) == 0) {
      log::info(kTarget, "removed a stale temporary file", {log::display("path", path.string())});
    } else {
      log::warn(kTarget, "cannot remove a stale temporary file",
                {log::display("error", std::error_code(errno, std::generic_category()).message()), log::display("path", path.string())});
    }
  }
}

AgentResult<fs::path> save_config(const AgentConfig& config) {
  auto dir = agent_data_dir();
  auto path = config_path();
  std::error_code ec;
  // An empty agent_data_dir skips both creating and restricting the directory.
  if (!dir.empty()) fs::create_directories(dir, ec);
  if (ec) return agent_fail(AgentError::os(fmt::format("cannot create {}", dir.string()), ec));
  if (!dir.empty()) {
    // A failure on the directory's ACL is only logged, while one on the file's ACL below fails the
    // save after the file is already in place.
    if (auto r = restrict_acl(dir); !r) {
      log::warn(kTarget, "could not restrict directory ACL",
                {log::display("error", r.error().message()), log::display("dir", dir.string())});
    }
  }
  auto body = serialize_config(config);
  if (auto w = write_private_file(path, body); !w) {
    return agent_fail(AgentError(fmt::format("cannot write {}", path.string()), w.error()));
  }
  if (auto r = restrict_acl(path); !r) {
    return agent_fail(AgentError(fmt::format("cannot restrict the ACL on {}", path.string()), r.error()));
  }
  return path;
}

// One-line text for the operator. display_name is quoted with toml_quote, so quotes and control
// characters stay visible. Technician names are joined with ", " as they are, and allow_any takes
// precedence over any technicians listed.
std::string config_summary(const AgentConfig& c) {
  auto name = toml_quote(c.display_name);
  std::string admits;
  if (c.allow_any) {
    admits = "ANY peer with the password";
  } else if (!c.technicians.empty()) {
    for (std::size_t i = 0; i < c.technicians.size(); ++i) {
      if (i) admits += ", ";
      admits += c.technicians[i];
    }
  } else {
    admits = "paired devices";
  }
  return fmt::format("rendezvous {} | name {} | password {} | admits {} | owner {}", c.rendezvous, name,
                     c.password_dpapi.empty() ? "NOT SET" : "set (DPAPI)", admits,
                     c.owner_sid.empty() ? std::string("none") : c.owner_sid);
}

}  // namespace zelk::agent
