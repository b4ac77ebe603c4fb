/*
 * Turns the agent's argument list into a Cli value, or into a CliExit that carries the text to
 * print and the exit status (0 for help and version, 2 for usage errors and for no arguments at
 * all). One static table of CommandSpec entries drives both the parser and the help pages.
 * parse_agent_cli handles the root-level words (-h, --help, -V, --version, the help subcommand)
 * and hands the rest to parse_command. parse_command gathers one subcommand's options into a Given
 * map, enforcing values, repeats, exclusions and the required positional. build then fills the
 * matching argument struct from that map.
 */
#include "zelk/agent/agent_cli.hpp"

#include <algorithm>
#include <map>
#include <string_view>

namespace zelk::agent {
namespace {

constexpr std::string_view kProgram = "zelk-agent";
constexpr std::string_view kVersionText = "0.1.0";

struct OptionSpec {
  std::string_view name;        // "--password"
  std::string_view value_name;  // empty for a flag
  std::string_view help;
  std::string_view long_help = {};  // empty: `help` in both pages
  // Only a repeatable option may appear more than once; a second use of any other is a usage
  // error, and build copies all values only for --allow.
  bool repeatable = false;
};

struct CommandSpec {
  std::string_view name;
  std::string_view about;
  std::string_view long_about = {};
  std::vector<OptionSpec> options = {};
  // Empty means the command takes no positional, so any bare word given to it is reported as an
  // unexpected argument.
  std::string_view positional = {};  // value name of the one required positional
  std::string_view positional_help = {};
};

// Built once on first call and kept for the program's life, so find_command can return pointers
// into it; the entries' order is the order of the root help's Commands list.
const std::vector<CommandSpec>& commands() {
  static const std::vector<CommandSpec> table = {
      {"install",
       "Write the configuration, then register and start the Windows service",
       "Write the configuration, then register and start the Windows service.\n\n"
       "Must be run elevated. Safe to re-run: it stops the service, refreshes the config and binary, and starts it "
       "again.",
       {
           {"--password", "PASSWORD",
            "The fixed session password technicians will use. It is a SPAKE2 input, so it is stored recoverably: "
            "DPAPI machine scope, in a file only SYSTEM and Administrators can read",
            "The fixed session password technicians will use. It is a SPAKE2 input, so it is stored recoverably: "
            "DPAPI machine scope, in a file only SYSTEM and Administrators can read.\n\n"
            "Prefer --password-file: an argument is visible in the process list."},
           {"--password-file", "PASSWORD_FILE",
            "Read the fixed password from this file (trailing newline trimmed) and delete the file afterwards. This "
            "is what the app's installer uses"},
           {"--allow", "TECHNICIAN",
            "A technician allowed to connect without anyone approving on this machine. Repeatable. Match the value "
            "against what `zelk-agent status` and the agent log report as the peer label (a hex prefix of the "
            "technician's public key) \u2014 see the note in the long help",
            {},
            true},
           {"--allow-any", {},
            "Admit ANY peer that proves the fixed password. Dangerous; only for a lab. Required if --allow is not "
            "given, so the agent never ends up silently admitting nobody or everybody by accident"},
           {"--rendezvous", "HOST:PORT", "Rendezvous server as host:port"},
           {"--name", "NAME", "Name shown to a connecting technician. Defaults to \"<COMPUTERNAME> (agent)\""},
           {"--from", "PATH", "Register the service against this exe instead of the running one"},
           {"--no-copy", {},
            "Register the service against the source exe in place, instead of copying it to "
            "%ProgramData%\\ZelkApp\\bin. For development"},
           {"--owner", "SID",
            "SID of the user switching the service on. Their Brevane may then use the helper's control pipe without "
            "elevating"},
           {"--import-from", "DIR",
            "Adopt the identity and paired devices Brevane kept in this folder, so the PC keeps its ID and its "
            "devices keep working. The originals are removed once the service is installed: the key then lives only "
            "in the administrator-only data folder"},
           {"--report", "FILE",
            "Write \"ok\" or the error to this file when done. Brevane launches the installer elevated with no "
            "console, so this is how it learns why an install failed"},
       }},
      {"uninstall",
       "Stop and deregister the Windows service. Must be run elevated",
       {},
       {
           {"--purge", {}, "Also delete %ProgramData%\\ZelkApp (config, device identity, logs)"},
           {"--export-to", "DIR",
            "Before removing anything, copy this PC's identity and paired devices to this folder, so Brevane can "
            "host again as the same PC"},
           {"--report", "FILE", "Write \"ok\" or the error to this file when done (see `install`)"},
       }},
      {"status", "Report the service state, the configuration and the device id"},
      {"run", "The Service Control Manager entry point. Not for interactive use"},
      {"pair",
       "Start pairing a phone or PC with this machine: prints a one-time code, valid 5 minutes for 3 attempts. Run "
       "elevated on this PC, then enter this PC's ID and the code in Brevane on the other device"},
      {"devices", "List the devices allowed to control this PC"},
      {"unpair", "Revoke a device. Its next connection attempt is refused", {}, {}, "KEY",
       "The device key, as printed by `devices`"},
      {"host",
       "The in-session host helper. Normally launched by the service",
       "The in-session host helper. Normally launched by the service.\n\n"
       "Can be run by hand (elevated, from an interactive session) to debug the engine side without the SCM in the "
       "picture."},
  };
  return table;
}

constexpr std::string_view kRootAbout = "ZelkApp unattended agent (Windows service)";
constexpr std::string_view kRootLongAbout =
    "ZelkApp unattended agent: a Windows service that keeps a maintained machine reachable across reboots, at the "
    "lock screen and during UAC prompts by launching an in-session SYSTEM host helper.";
constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";

// Prefixes each line of `text` with `pad` and ends it with a newline; empty lines get only the
// newline, so no padding is left trailing. Because the loop runs while start <= size, a final "\n"
// yields one more empty line: "a\n" with pad "  " gives "  a\n\n", and empty text gives "\n".
std::string indent(std::string_view text, std::string_view pad) {
  std::string out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    auto line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty()) out.append(pad).append(line);
    out += '\n';
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// Text already at or over `width` is returned unchanged, not cut.
std::string pad_to(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

std::string root_usage() { return "Usage: " + std::string(kProgram) + " <COMMAND>\n"; }

std::string command_usage(const CommandSpec& c) {
  std::string out = "Usage: " + std::string(kProgram) + " " + std::string(c.name);
  if (!c.options.empty()) out += " [OPTIONS]";
  if (!c.positional.empty()) out += " <" + std::string(c.positional) + ">";
  return out + "\n";
}

// long_form picks the long about text and the two-line option layout; the "help" row is added
// after the table because help is not a CommandSpec.
std::string root_help(bool long_form) {
  std::string out(long_form ? kRootLongAbout : kRootAbout);
  out += "\n\n" + root_usage() + "\nCommands:\n";
  for (const auto& c : commands()) out += "  " + pad_to(std::string(c.name), 11) + std::string(c.about) + "\n";
  out += "  " + pad_to("help", 11) + std::string(kHelpAbout) + "\n";
  out += "\nOptions:\n";
  out += long_form ? "  -h, --help\n          Print help (see a summary with '-h')\n\n"
                     "  -V, --version\n          Print version\n"
                   : "  -h, --help     Print help (see more with '--help')\n"
                     "  -V, --version  Print version\n";
  return out;
}

// Starts with six spaces of indent; the repeat error in parse_command strips them with substr(6)
// to quote just the option and its value name.
std::string option_head(const OptionSpec& o) {
  std::string head = "      " + std::string(o.name);
  if (!o.value_name.empty()) head += " <" + std::string(o.value_name) + ">";
  return head;
}

// has_long is true only when the long page would differ from the short one (a long_about, or some
// option with long_help); only then does the -h line point at the other form. For status, neither
// is present, so it reads just "Print help". The Options header is always printed because -h is
// always listed.
std::string command_help(const CommandSpec& c, bool long_form) {
  bool has_long = !c.long_about.empty() ||
                  std::any_of(c.options.begin(), c.options.end(), [](const auto& o) { return !o.long_help.empty(); });
  std::string out(long_form && !c.long_about.empty() ? c.long_about : c.about);
  out += "\n\n" + command_usage(c);
  if (!c.positional.empty()) {
    out += "\nArguments:\n  <" + std::string(c.positional) + ">\n" + indent(c.positional_help, "          ");
  }
  out += "\nOptions:\n";
  for (const auto& o : c.options) {
    out += option_head(o) + "\n";
    out += indent(long_form && !o.long_help.empty() ? o.long_help : o.help, "          ");
    out += "\n";
  }
  out += "  -h, --help\n";
  out += has_long ? (long_form ? "          Print help (see a summary with '-h')\n"
                               : "          Print help (see more with '--help')\n")
                  : "          Print help\n";
  return out;
}

// Layout: the message, a blank line, the usage line, then the hint, with exit status 2.
CliExit usage_error(std::string message, const std::string& usage) {
  return CliExit{"error: " + message + "\n\n" + usage + "\nFor more information, try '--help'.\n", 2};
}

const CommandSpec* find_command(std::string_view name) {
  for (const auto& c : commands()) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

std::string ticked(std::string_view text) { return "'" + std::string(text) + "'"; }

// The options of one subcommand, each with the values given in order.
using Given = std::map<std::string, std::vector<std::string>, std::less<>>;

// Returns the first value. Every Given entry holds at least one value by the time build runs,
// because parse_command either pushes a value right after creating the entry or returns an error;
// so front() never sees an empty vector.
std::optional<std::string> one(const Given& given, std::string_view name) {
  auto it = given.find(name);
  if (it == given.end()) return std::nullopt;
  return it->second.front();
}
std::optional<std::filesystem::path> one_path(const Given& given, std::string_view name) {
  auto v = one(given, name);
  if (!v) return std::nullopt;
  return std::filesystem::path(*v);
}

// Flags become booleans by mere presence in `given`. For unpair, *positional relies on
// parse_command having rejected a missing positional for any command that declares one. Every name
// not matched earlier falls to HostCommand, which leaves only "host" in the table.
Cli build(const CommandSpec& c, const Given& given, const std::optional<std::string>& positional) {
  auto name = c.name;
  if (name == "install") {
    InstallArgs a;
    a.password = one(given, "--password");
    a.password_file = one_path(given, "--password-file");
    if (auto it = given.find("--allow"); it != given.end()) a.allow = it->second;
    a.allow_any = given.contains("--allow-any");
    a.rendezvous = one(given, "--rendezvous");
    a.name = one(given, "--name");
    a.from = one_path(given, "--from");
    a.no_copy = given.contains("--no-copy");
    a.owner = one(given, "--owner");
    a.import_from = one_path(given, "--import-from");
    a.report = one_path(given, "--report");
    return a;
  }
  if (name == "uninstall") {
    return UninstallArgs{given.contains("--purge"), one_path(given, "--export-to"), one_path(given, "--report")};
  }
  if (name == "status") return StatusCommand{};
  if (name == "run") return RunCommand{};
  if (name == "pair") return PairCommand{};
  if (name == "devices") return DevicesCommand{};
  if (name == "unpair") return UnpairArgs{*positional};
  return HostCommand{};
}

// Reads args left to right. Once "--" is seen, everything after it, "-h" and dashed words
// included, counts as a positional. A lone "-" is always a positional.
std::expected<Cli, CliExit> parse_command(const CommandSpec& c, std::span<const std::string> args) {
  const std::string usage = command_usage(c);
  Given given;
  std::optional<std::string> positional;
  bool only_positionals = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Help wins over any error in a later argument, because it returns as soon as it is reached.
    if (!only_positionals && (arg == "-h" || arg == "--help")) {
      return std::unexpected(CliExit{command_help(c, arg == "--help"), 0});
    }
    if (!only_positionals && arg == "--") {
      only_positionals = true;
      continue;
    }
    if (!only_positionals && arg.starts_with("-") && arg != "-") {
      std::string_view name = arg;
      std::optional<std::string> inline_value;
      // Only a word starting with "--" is split at its first '=': "--name=a=b" gives name "--name"
      // and value "a=b". A single-dash "-x=1" keeps its whole text as the name and is then
      // reported as unknown.
      if (auto eq = name.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
        inline_value = std::string(name.substr(eq + 1));
        name = name.substr(0, eq);
      }
      auto option = std::find_if(c.options.begin(), c.options.end(), [&](const auto& o) { return o.name == name; });
      if (option == c.options.end()) {
        return std::unexpected(usage_error("unexpected argument " + ticked(name) + " found", usage));
      }
      std::string value;
      // A flag given as "--allow-any=yes" is refused rather than having its value ignored.
      if (option->value_name.empty()) {
        if (inline_value) {
          return std::unexpected(
              usage_error("unexpected value " + ticked(*inline_value) + " for " + ticked(name) + " found", usage));
        }
      } else if (inline_value) {
        value = *inline_value;
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        return std::unexpected(usage_error("a value is required for '" + std::string(name) + " <" +
                                               std::string(option->value_name) + ">' but none was supplied",
                                           usage));
      }
      // The map entry is created before the repeat check, so a second use finds the first value
      // and fails; a repeatable option just appends, keeping the given order.
      auto& values = given[std::string(name)];
      if (!values.empty() && !option->repeatable) {
        return std::unexpected(
            usage_error("the argument " + ticked(option_head(*option).substr(6)) + " cannot be used multiple times",
                        usage));
      }
      values.push_back(std::move(value));
      continue;
    }
    // A second positional is refused, as is any positional for a command that takes none.
    if (c.positional.empty() || positional) {
      return std::unexpected(usage_error("unexpected argument " + ticked(arg) + " found", usage));
    }
    positional = arg;
  }
  // Checked after every argument is read, so the order in which the two options appear does not
  // matter.
  if (given.contains("--password") && given.contains("--password-file")) {
    return std::unexpected(usage_error(
        "the argument '--password <PASSWORD>' cannot be used with '--password-file <PASSWORD_FILE>'", usage));
  }
  // Only unpair declares a positional, and this check is what build's *positional relies on.
  if (!c.positional.empty() && !positional) {
    return std::unexpected(usage_error(
        "the following required arguments were not provided:\n  <" + std::string(c.positional) + ">", usage));
  }
  return build(c, given, positional);
}

}  // namespace

std::expected<Cli, CliExit> parse_agent_cli(std::span<const std::string> args) {
  // An empty argument list prints the short root help, but as a usage failure with status 2.
  if (args.empty()) return std::unexpected(CliExit{root_help(false), 2});
  const std::string& first = args[0];
  if (first == "-h" || first == "--help") return std::unexpected(CliExit{root_help(first == "--help"), 0});
  if (first == "-V" || first == "--version") {
    return std::unexpected(CliExit{std::string(kProgram) + " " + std::string(kVersionText) + "\n", 0});
  }
  // help with no command name shows the long root page. help also accepts "help" itself as the
  // name, and then only when nothing else follows it.
  if (first == "help") {
    // `help`, `help <COMMAND>`: the long page of the root or of that command.
    if (args.size() == 1) return std::unexpected(CliExit{root_help(true), 0});
    const CommandSpec* c = find_command(args[1]);
    // Tested before the null check because "help" is not in the table, so find_command returns
    // null for it.
    if (args[1] == "help" && args.size() == 2) return std::unexpected(CliExit{root_help(true), 0});
    // For "help install extra" the error names "extra"; for an unknown name it names that word.
    if (c == nullptr || args.size() > 2) {
      const std::string& bad = c == nullptr ? args[1] : args[2];
      return std::unexpected(usage_error("unrecognized subcommand " + ticked(bad), root_usage()));
    }
    return std::unexpected(CliExit{command_help(*c, true), 0});
  }
  // Any other dashed first word is an error naming only the part before '=', e.g. "--foo=1"
  // reports '--foo'.
  if (first.starts_with("-") && first != "-") {
    std::string_view name = first;
    if (auto eq = name.find('='); eq != std::string_view::npos) name = name.substr(0, eq);
    return std::unexpected(usage_error("unexpected argument " + ticked(name) + " found", root_usage()));
  }
  const CommandSpec* c = find_command(first);
  if (c == nullptr) return std::unexpected(usage_error("unrecognized subcommand " + ticked(first), root_usage()));
  // Everything after the subcommand name is parsed against that command's spec alone.
  return parse_command(*c, args.subspan(1));
}

}  // namespace zelk::agent
