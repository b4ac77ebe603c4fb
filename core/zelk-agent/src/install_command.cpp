// `zelk-agent install`: writes agent.toml, adopts the desktop application's
// identity and paired devices, copies the program into the data directory
// and registers, configures and starts the service. Safe to re-run.
#include <cstdio>
#include <cerrno>
#include <optional>
#include <string>

#include <unistd.h>

#include "identity_handover.hpp"
#include "text_utf8.hpp"
#include "user_folder.hpp"
#include "zelk/agent/agent_commands.hpp"
#include "zelk/agent/agent_config.hpp"
#include "zelk/agent/agent_paths.hpp"
#include "zelk/agent/fixed_password.hpp"
#include "zelk/agent/report_file.hpp"
#include "zelk/base/log.hpp"

#ifndef ZELK_AGENT_DEFAULT_RENDEZVOUS
#define ZELK_AGENT_DEFAULT_RENDEZVOUS "localhost:21116"
#endif

namespace zelk::agent {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "zelk_agent::service::imp";

// A double-quoted text with backslashes and double quotes escaped.
std::string quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

bool looks_like_device_id(std::string_view entry) {
  if (entry.size() < 6) return false;
  for (char c : entry) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Password files are small; a bigger one is no password file.
constexpr std::size_t kMaxPasswordFileBytes = 64 * 1024;

// The password as given, and the file it came from, which is deleted once
// install goes past its checks.
struct PasswordSource {
  std::string password;
  UserFolder folder;
  std::string file_name;  // empty: given on the command line
  FileIdentity file;

  // Deletes the password file; a failure only warns.
  void discard() {
    if (file_name.empty()) return;
    if (auto ec = folder.remove_if_same(file_name, file)) {
      std::fprintf(stderr, "warning: could not delete %s: %s\n", (folder.path() / file_name).c_str(),
                   user_folder_error_text(ec).c_str());
    }
    file_name.clear();
  }
};

// The password file sits in a folder a user controls: only a regular file is
// read (never through a link), and only that same file is later removed.
AgentResult<PasswordSource> read_password(const InstallArgs& args) {
  PasswordSource source;
  if (args.password) {
    if (!valid_utf8(*args.password)) return agent_fail(AgentError("the fixed password is not valid UTF-8"));
    source.password = *args.password;
    return source;
  }
  if (!args.password_file) return agent_fail(AgentError("pass --password or --password-file"));
  const auto& file = *args.password_file;
  auto cannot_read = [&](std::string cause) {
    return agent_fail(AgentError("cannot read the password file " + file.string(), std::move(cause)));
  };
  if (!file.has_filename()) return cannot_read(user_folder_error_text(std::make_error_code(std::errc::is_a_directory)));
  if (auto ec = UserFolder::open(file.has_parent_path() ? file.parent_path() : fs::path("."), source.folder)) {
    return cannot_read(user_folder_error_text(ec));
  }
  std::string text;
  const std::string name = file.filename().string();
  if (auto ec = source.folder.read_regular(name, text, source.file, kMaxPasswordFileBytes)) {
    return cannot_read(user_folder_error_text(ec));
  }
  if (!valid_utf8(text)) return cannot_read("stream did not contain valid UTF-8");
  source.file_name = name;
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  source.password = std::move(text);
  return source;
}

bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

// Copies over `to` through a sibling renamed into place: the target may be a
// program that is still mapped by a process.
std::error_code copy_over(const fs::path& from, const fs::path& to) {
  fs::path tmp = to;
  tmp += ".new";
  std::error_code ec;
  fs::remove(tmp, ec);
  if (!fs::copy_file(from, tmp, fs::copy_options::overwrite_existing, ec) || ec) return ec;
  fs::rename(tmp, to, ec);
  if (ec) fs::remove(tmp);
  return ec;
}

AgentResult<fs::path> running_program() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return agent_fail(AgentError::os("cannot determine the running executable", ec));
  return self;
}

// The program the service runs: `program` itself with --no-copy, else its
// copy in the data directory's bin folder.
AgentResult<fs::path> place_program(const fs::path& program, bool no_copy) {
  if (no_copy) return program;
  fs::path target = agent_data_dir() / "bin" / "zelk-agent";
  std::error_code a;
  std::error_code b;
  auto source_real = fs::canonical(program, a);
  auto target_real = fs::canonical(target, b);
  if (!a && !b && source_real == target_real) return target;

  fs::path folder = target.parent_path();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return agent_fail(AgentError::os("cannot create " + folder.string(), ec));
  if (auto r = restrict_acl(folder); !r) {
    log::warn(kTarget, "could not restrict the bin directory ACL", {log::kv("error", r.error().full())});
  }
  if (auto copied = copy_over(program, target)) {
    return agent_fail(AgentError::os("cannot copy " + program.string() + " to " + target.string(), copied));
  }
  // Only root may change or run it; it must stay executable.
  fs::permissions(target, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) {
    log::warn(kTarget, "could not restrict the service binary ACL", {log::kv("error", ec.message())});
  }
  return target;
}

}  // namespace

AgentResult<void> require_elevated(std::string_view command) {
  if (is_elevated()) return {};
  return agent_fail(AgentError(
      "`zelk-agent " + std::string(command) +
      "` must run elevated: it registers a Windows service and writes under %ProgramData%. Re-run it from an "
      "Administrator command prompt, or right-click the shortcut and choose \"Run as administrator\"."));
}

AgentResult<void> install_agent(const InstallArgs& args, ServiceManager& services) {
  // 1-2: elevation and owner, before anything is read or changed.
  if (!is_elevated()) {
    return agent_fail(AgentError(
        "`zelk-agent install` must run elevated. Re-run it from an Administrator command prompt (or right-click "
        "-> \"Run as administrator\")."));
  }
  // The owner on this platform is the user's numeric id.
  if (args.owner && !parse_owner_uid(*args.owner)) {
    return agent_fail(AgentError("--owner must be a numeric user id like 1000, got " + quote(*args.owner)));
  }
  // 3-4: the password. The whole command line is checked before whether a
  // service can be registered here at all; a password file is deleted only
  // once install goes on (an empty one all the same).
  auto password = read_password(args);
  if (!password) return agent_fail(password.error());
  if (blank(password->password)) {
    password->discard();
    return agent_fail(AgentError("the fixed password must not be empty"));
  }
  if (auto usable = services.usable(); !usable) return usable;
  password->discard();

  // 5-6: the configuration, with what was given applied.
  auto loaded = load_config();
  AgentConfig config;
  if (loaded) {
    config = *loaded;
  } else {
    config.rendezvous = ZELK_AGENT_DEFAULT_RENDEZVOUS;
    config.display_name = default_display_name();
  }
  if (args.rendezvous) config.rendezvous = *args.rendezvous;
  if (args.name) {
    config.display_name = *args.name;
    if (blank(config.display_name)) config.display_name = default_display_name();
  }
  config.allow_any = args.allow_any;
  if (!args.allow.empty()) config.technicians = args.allow;
  config.version = kConfigSchema;
  if (auto sealed = protect_password(config, password->password); !sealed) return agent_fail(sealed.error());
  if (args.owner) config.owner_sid = *args.owner;

  // 7: a numeric entry is almost certainly a device id, which never matches.
  for (const auto& entry : config.technicians) {
    if (looks_like_device_id(entry)) {
      std::fprintf(stderr,
                   "warning: %s looks like a rendezvous device id. The agent matches the peer label the engine "
                   "reports on an incoming connect, which is a hex prefix of the technician's public key, so a "
                   "numeric device id will never match. Check the agent log for the label of a real connection "
                   "attempt and use that.\n",
                   quote(entry).c_str());
    }
  }

  // 8: agent.toml.
  auto written = save_config(config);
  if (!written) return agent_fail(written.error());
  std::printf("Wrote %s (SYSTEM + Administrators only).\n", written->c_str());
  std::fflush(stdout);

  // A running service holds the identity and the program: stop it before
  // either is replaced.
  auto installed = services.open_agent_service();
  if (!installed) return agent_fail(installed.error());
  if (*installed) {
    if (auto stopped = stop_service_and_wait(services); !stopped) return agent_fail(stopped.error());
  }

  // 9: adoption.
  std::optional<Adoption> adopted;
  if (args.import_from) {
    auto taken = Adoption::adopt(*args.import_from, agent_data_dir());
    if (!taken) return agent_fail(taken.error());
    adopted.emplace(std::move(*taken));
  }

  // 10-11: the program and its copy.
  fs::path program;
  if (args.from) {
    program = *args.from;
  } else {
    auto self = running_program();
    if (!self) return agent_fail(self.error());
    program = *self;
  }
  auto target = place_program(program, args.no_copy);
  if (!target) return agent_fail(target.error());

  // 12: registration.
  std::string command_line = "\"" + target->string() + "\" run";
  auto registered = services.open_agent_service();
  if (!registered) return agent_fail(registered.error());
  if (*registered) {
    if (auto r = services.repoint_agent_service(command_line); !r) return r;
    std::printf("Service %s already registered; repointed it at the new binary.\n", std::string(kServiceName).c_str());
  } else {
    if (auto r = services.create_agent_service(command_line); !r) return r;
  }
  if (auto r = services.set_service_description(); !r) return r;
  if (auto r = services.set_failure_actions(); !r) return r;

  // 13-14: start and summary.
  if (auto started = services.start_agent_service(); started) {
    std::printf("Service %s started.\n", std::string(kServiceName).c_str());
  } else {
    std::printf("Service registered, but it did not start yet: %s\n", started.error().full().c_str());
  }
  std::printf("Binary path: %s\nConfig:      %s\nLogs:        %s\n", command_line.c_str(), config_path().c_str(),
              logs_dir().c_str());
  std::fflush(stdout);

  // 15: the key now lives only in the data directory.
  if (adopted) adopted->remove_originals();
  return {};
}

}  // namespace zelk::agent
