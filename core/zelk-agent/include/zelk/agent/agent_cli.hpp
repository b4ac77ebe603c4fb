#pragma once
// The agent's command line: eight subcommands, their options and the help
// and version texts. Parsed by hand from one table of subcommands and
// options, so that the help pages, the usage errors and their exit statuses
// are ours (help and version: standard output, 0; every other refusal:
// standard error, 2).
//
// THREADING: plain functions over plain values.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace zelk::agent {

struct InstallArgs {
  std::optional<std::string> password{};
  std::optional<std::filesystem::path> password_file{};
  std::vector<std::string> allow{};
  bool allow_any = false;
  std::optional<std::string> rendezvous{};
  std::optional<std::string> name{};
  std::optional<std::filesystem::path> from{};
  bool no_copy = false;
  std::optional<std::string> owner{};
  std::optional<std::filesystem::path> import_from{};
  std::optional<std::filesystem::path> report{};
  bool operator==(const InstallArgs&) const = default;
};

struct UninstallArgs {
  bool purge = false;
  std::optional<std::filesystem::path> export_to{};
  std::optional<std::filesystem::path> report{};
  bool operator==(const UninstallArgs&) const = default;
};

struct StatusCommand {
  bool operator==(const StatusCommand&) const = default;
};
struct RunCommand {
  bool operator==(const RunCommand&) const = default;
};
struct PairCommand {
  bool operator==(const PairCommand&) const = default;
};
struct DevicesCommand {
  bool operator==(const DevicesCommand&) const = default;
};
struct UnpairArgs {
  std::string key{};
  bool operator==(const UnpairArgs&) const = default;
};
struct HostCommand {
  bool operator==(const HostCommand&) const = default;
};

using Cli = std::variant<InstallArgs, UninstallArgs, StatusCommand, RunCommand, PairCommand, DevicesCommand,
                         UnpairArgs, HostCommand>;

// What ends the process without running a subcommand: help or version text
// (status 0, standard output) or a usage error (status 2, standard error).
struct CliExit {
  std::string text{};
  int status = 0;
  bool to_stdout() const { return status == 0; }
};

// `args` without the program name.
std::expected<Cli, CliExit> parse_agent_cli(std::span<const std::string> args);

}  // namespace zelk::agent
