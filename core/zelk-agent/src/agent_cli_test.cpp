/*
 * Tests the agent's command-line parser and where the built program sends its text.
 * parse_agent_cli returns either a parsed command, held as a variant of per-subcommand records, or
 * a CliExit that carries the text to print and an exit status. Help and version text come back as
 * a CliExit with status 0 and go to standard output. Usage errors come back with status 2 and go
 * to standard error. The first two tests drive the parser from tables and literal argument lists.
 * The third runs the built binary under /bin/sh and uses redirections to see which stream each
 * text reaches.
 */
#include "zelk/agent/agent_cli.hpp"

#include <gtest/gtest.h>

#include "process.hpp"

namespace zelk::agent {
namespace {

// The arguments start at the subcommand, with no program name in front. Taking the vector by value
// lets each test pass a brace list directly.
std::expected<Cli, CliExit> parse(std::vector<std::string> args) { return parse_agent_cli(args); }

// One argument list that must end the program before any command runs. Status 0 also means the
// text must go to standard output. Each case checks a prefix and some substrings rather than the
// whole text.
struct ExitCase {
  std::vector<std::string> args;
  int status;
  std::string text_start;               // the text begins with this
  std::vector<std::string> contains{};  // and holds each of these
};

// Help and version are returned through the error side of std::expected, just like refusals. Root
// flags act only before a subcommand: "-V status" prints the version, but "status -V" is refused.
// The short (-h) and long (--help, or the help subcommand) help texts differ. The long form adds
// paragraphs, and for options it adds an indented extra line, as password_long shows.
TEST(AgentCli, HelpVersionAndUsageErrorsEndWithTheirTextAndStatus) {
  const std::string root_about = "ZelkApp unattended agent (Windows service)\n\nUsage: zelk-agent <COMMAND>\n";
  const std::string root_long =
      "ZelkApp unattended agent: a Windows service that keeps a maintained machine reachable across reboots, at the "
      "lock screen and during UAC prompts by launching an in-session SYSTEM host helper.\n\nUsage: zelk-agent "
      "<COMMAND>\n";
  const std::string install_long =
      "Write the configuration, then register and start the Windows service.\n\nMust be run elevated. Safe to "
      "re-run: it stops the service, refreshes the config and binary, and starts it again.\n\n";
  // In the short help, the next option's line follows straight after the blank line. No extra
  // paragraph sits between them.
  const std::string password_short =
      "DPAPI machine scope, in a file only SYSTEM and Administrators can read\n\n      --password-file";
  const std::string password_long =
      "DPAPI machine scope, in a file only SYSTEM and Administrators can read.\n\n          Prefer --password-file: "
      "an argument is visible in the process list.\n";
  const std::string host_long =
      "The in-session host helper. Normally launched by the service.\n\nCan be run by hand (elevated, from an "
      "interactive session) to debug the engine side without the SCM in the picture.\n\nUsage: zelk-agent host\n";
  const std::string unpair_error = "error: the following required arguments were not provided:\n  <KEY>\n";
  const std::vector<ExitCase> cases = {
      // Nothing at all: the root help, as an error.
      {{}, 2, root_about, {"  pair       Start pairing a phone or PC", "  help       "}},
      {{"-h"}, 0, root_about, {"  -V, --version  Print version\n"}},
      {{"--help"}, 0, root_long, {"  host       The in-session host helper. Normally launched by the service\n"}},
      {{"help"}, 0, root_long},
      {{"help", "help"}, 0, root_long},
      {{"-V"}, 0, "zelk-agent 0.1.0\n"},
      {{"--version"}, 0, "zelk-agent 0.1.0\n"},
      {{"install", "-h"}, 0, "Write the configuration, then register and start the Windows service\n\n",
       {password_short, "(a hex prefix of the technician's public key) \u2014 see the note in the long help\n"}},
      {{"install", "--help"}, 0, install_long, {password_long}},
      {{"help", "install"}, 0, install_long, {password_long}},
      {{"install", "--name", "x", "--help"}, 0, install_long},
      {{"uninstall", "-h"}, 0, "Stop and deregister the Windows service. Must be run elevated\n",
       {"      --purge\n          Also delete %ProgramData%\\ZelkApp (config, device identity, logs)\n",
        "          Write \"ok\" or the error to this file when done (see `install`)\n"}},
      {{"status", "--help"}, 0, "Report the service state, the configuration and the device id\n"},
      {{"run", "-h"}, 0, "The Service Control Manager entry point. Not for interactive use\n"},
      {{"pair", "-h"}, 0, "Start pairing a phone or PC with this machine: prints a one-time code"},
      {{"devices", "-h"}, 0, "List the devices allowed to control this PC\n"},
      {{"unpair", "--help"}, 0, "Revoke a device. Its next connection attempt is refused\n",
       {"  <KEY>\n          The device key, as printed by `devices`\n"}},
      {{"host", "--help"}, 0, host_long},
      {{"host", "-h"}, 0, "The in-session host helper. Normally launched by the service\n\n"},
      // Refusals.
      {{"bogus"}, 2, "error: unrecognized subcommand 'bogus'\n\nUsage: zelk-agent <COMMAND>\n"},
      {{"help", "bogus"}, 2, "error: unrecognized subcommand 'bogus'\n"},
      {{"--purge"}, 2, "error: unexpected argument '--purge' found\n"},
      {{"-V", "status"}, 0, "zelk-agent 0.1.0\n"},
      {{"status", "-V"}, 2, "error: unexpected argument '-V' found\n"},
      {{"status", "extra"}, 2, "error: unexpected argument 'extra' found\n\nUsage: zelk-agent status\n"},
      {{"install", "--bogus"}, 2, "error: unexpected argument '--bogus' found\n\nUsage: zelk-agent install [OPTIONS]\n"},
      {{"install", "--name"}, 2, "error: a value is required for '--name <NAME>' but none was supplied\n"},
      {{"install", "--report"}, 2, "error: a value is required for '--report <FILE>' but none was supplied\n"},
      {{"uninstall", "--export-to"}, 2, "error: a value is required for '--export-to <DIR>' but none was supplied\n"},
      {{"install", "--no-copy=yes"}, 2, "error: unexpected value 'yes' for '--no-copy' found\n"},
      {{"install", "--password", "a", "--password", "b"}, 2,
       "error: the argument '--password <PASSWORD>' cannot be used multiple times\n"},
      {{"install", "--report", "a", "--report=b"}, 2,
       "error: the argument '--report <FILE>' cannot be used multiple times\n"},
      {{"uninstall", "--purge", "--purge"}, 2, "error: the argument '--purge' cannot be used multiple times\n"},
      {{"install", "--password", "a", "--password-file", "f"}, 2,
       "error: the argument '--password <PASSWORD>' cannot be used with '--password-file <PASSWORD_FILE>'\n"},
      {{"unpair"}, 2, unpair_error, {"Usage: zelk-agent unpair <KEY>\n", "For more information, try '--help'.\n"}},
      {{"unpair", "a", "b"}, 2, "error: unexpected argument 'b' found\n"},
  };
  // The scoped trace is rebuilt from the arguments so that a failure names the exact command line
  // that caused it.
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += " " + a;
    SCOPED_TRACE("zelk-agent" + line);
    auto r = parse(c.args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().status, c.status);
    // to_stdout() must be true exactly when the status is 0. It is false for every refusal with
    // status 2.
    EXPECT_EQ(r.error().to_stdout(), c.status == 0);
    // Comparing a substr instead of calling starts_with lets the failure message show the full
    // text. If the text is shorter than the prefix, substr returns the whole text, and the
    // comparison simply fails.
    EXPECT_EQ(r.error().text.substr(0, c.text_start.size()), c.text_start) << r.error().text;
    for (const auto& part : c.contains) EXPECT_NE(r.error().text.find(part), std::string::npos) << part;
    // Every exit text ends in a newline, so whatever prints it needs to add none.
    EXPECT_TRUE(r.error().text.ends_with("\n"));
  }
}

// The parser passes values through as given. It trims nothing (" pw ", an empty --name, " ABC \n")
// and validates nothing ("not an address", "1000"). It accepts both "--opt value" and
// "--opt=value", and repeated --allow values keep their order and duplicates.
TEST(AgentCli, ValuesReachTheRecordUnchangedInCommandLineOrder) {
  auto install = parse({"install", "--allow", "A", "--allow=B", "--allow", "A", "--allow-any", "--name", "",
                        "--password", " pw ", "--owner=1000", "--import-from", "/tmp/x", "--report", "/tmp/r",
                        "--no-copy", "--from", "/bin/true", "--rendezvous", "not an address"});
  ASSERT_TRUE(install.has_value());
  // The designated initializers must follow InstallArgs' declaration order. The comparison needs
  // InstallArgs to provide operator==.
  InstallArgs expected{.password = " pw ",
                       .allow = {"A", "B", "A"},
                       .allow_any = true,
                       .rendezvous = "not an address",
                       .name = "",
                       .from = "/bin/true",
                       .no_copy = true,
                       .owner = "1000",
                       .import_from = "/tmp/x",
                       .report = "/tmp/r"};
  EXPECT_EQ(std::get<InstallArgs>(*install), expected);

  // Neither --allow nor --allow-any is required.
  auto bare = parse({"install", "--password-file", "/tmp/p"});
  ASSERT_TRUE(bare.has_value());
  // Options that were not given keep their default values, so the record equals one that sets only
  // password_file.
  EXPECT_EQ(std::get<InstallArgs>(*bare), InstallArgs{.password_file = "/tmp/p"});

  auto uninstall = parse({"uninstall", "--purge", "--export-to=/home/u/.local/share/brevane", "--report", "r"});
  ASSERT_TRUE(uninstall.has_value());
  // The positional fields are, in order, the purge flag, the export folder and the report file.
  EXPECT_EQ(std::get<UninstallArgs>(*uninstall), (UninstallArgs{true, "/home/u/.local/share/brevane", "r"}));

  auto unpair = parse({"unpair", " ABC \n"});
  ASSERT_TRUE(unpair.has_value());
  EXPECT_EQ(std::get<UnpairArgs>(*unpair).key, " ABC \n");
  // "--" ends option parsing, so a key that starts with a dash is taken as the positional KEY.
  auto dashed = parse({"unpair", "--", "-abc"});
  ASSERT_TRUE(dashed.has_value());
  EXPECT_EQ(std::get<UnpairArgs>(*dashed).key, "-abc");

  // Each of these subcommands takes no arguments and parses on its own.
  for (std::string name : {"status", "run", "pair", "devices", "host"}) {
    auto r = parse({name});
    ASSERT_TRUE(r.has_value()) << name;
  }
  // host and run map to different variant alternatives, so the caller can dispatch on the
  // alternative alone.
  EXPECT_TRUE(std::holds_alternative<HostCommand>(*parse({"host"})));
  EXPECT_TRUE(std::holds_alternative<RunCommand>(*parse({"run"})));
}

TEST(AgentCli, TheProgramWritesHelpToStandardOutputAndRefusalsToStandardError) {
  // ZELK_TEST_BIN_DIR points at the build tree. Without it, the path is taken relative to the
  // current directory.
  const char* bin = std::getenv("ZELK_TEST_BIN_DIR");
  std::string program = (std::filesystem::path(bin ? bin : ".") / "core" / "zelk-agent" / "zelk-agent").string();
  // Inside sh -c, "$0" is the program and "$@" holds the remaining arguments. Sending 2>/dev/null
  // leaves only standard output in the captured text.
  auto quiet_stderr = run_program({"/bin/sh", "-c", "\"$0\" \"$@\" 2>/dev/null", program, "-V"});
  EXPECT_EQ(quiet_stderr.exit_code, 0);
  EXPECT_EQ(quiet_stderr.output, "zelk-agent 0.1.0\n");
  // With no arguments, the program exits with status 2 and prints nothing on standard output.
  auto none = run_program({"/bin/sh", "-c", "\"$0\" 2>/dev/null", program});
  EXPECT_EQ(none.exit_code, 2);
  EXPECT_EQ(none.output, "");
  // Redirections apply left to right. Standard error is first pointed at the captured stream, and
  // then standard output is discarded, so only standard error is captured here.
  auto none_err = run_program({"/bin/sh", "-c", "\"$0\" 2>&1 >/dev/null", program});
  EXPECT_TRUE(none_err.output.starts_with("ZelkApp unattended agent (Windows service)\n")) << none_err.output;
  auto refused = run_program({"/bin/sh", "-c", "\"$0\" \"$@\" 2>/dev/null", program, "install", "--report"});
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_EQ(refused.output, "");
  // Help for a subcommand, asked for through "help", exits with 0 and goes to standard output.
  auto help = run_program({"/bin/sh", "-c", "\"$0\" \"$@\" 2>/dev/null", program, "help", "unpair"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_TRUE(help.output.starts_with("Revoke a device.")) << help.output;
}

}  // namespace
}  // namespace zelk::agent
