/*
 * Runs the built agent end to end against a scratch directory. Environment overrides point its
 * data directory, machine key, service files, console session and control socket inside that
 * directory. The tests check exit codes: 0 for success, 1 for a failed command and 2 for a refused
 * command line. They also check the combined console text, the --report file and the files left
 * behind. Some tests call install_agent in-process with a service manager made for a folder where
 * no systemd runs. Others read back what the program wrote through TrustStore, load_config and the
 * file-backed service manager.
 */
#include "zelk/agent/agent_commands.hpp"

#include <algorithm>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <gtest/gtest.h>

#include "agent_test_support.hpp"
#include "process.hpp"
#include "zelk/agent/agent_config.hpp"
#include "zelk/agent/agent_paths.hpp"
#include "zelk/agent/fixed_password.hpp"
#include "zelk/core/identity.hpp"
#include "zelk/core/trust_store.hpp"

namespace zelk::agent {
namespace {

namespace fs = std::filesystem;
using testing::EnvOverride;
using testing::agent_program;
using testing::read_all;
using testing::ScratchDir;
using testing::write_all;

// The program run against a scratch data directory and the file-backed
// service manager, as root and (through setpriv) as nobody.
class AgentCommand : public ::testing::Test {
 protected:
  // Prepends the agent binary path. The captured output holds standard output and standard error
  // together.
  ProgramOutput agent(std::vector<std::string> args) {
    args.insert(args.begin(), agent_program());
    return run_program(args);
  }
  // setpriv switches the real and effective user and group to the given ids and clears
  // supplementary groups. The check then sees only that user.
  ProgramOutput agent_as_nobody(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", agent_program()});
    return run_program(args);
  }
  // Matches the ZELKAPP_AGENT_DIR override below.
  fs::path data() const { return scratch / "agent"; }
  // A folder anyone may write, for what nobody writes.
  fs::path open_folder(const std::string& name) {
    fs::create_directories(scratch / name);
    // Full permissions let the unprivileged run create and delete files in this folder.
    fs::permissions(scratch / name, fs::perms::all);
    return scratch / name;
  }

  // Members are initialised in declaration order, so scratch must come first. The overrides and
  // the service manager below build their paths from it.
  ScratchDir scratch;
  EnvOverride dir{"ZELKAPP_AGENT_DIR", (scratch / "agent").string()};
  EnvOverride key{"ZELKAPP_MACHINE_KEY", (scratch / "machine.key").string()};
  EnvOverride units{"ZELKAPP_SERVICE_DIR", (scratch / "units").string()};
  EnvOverride session{"ZELKAPP_CONSOLE_SESSION", (scratch / "session").string()};
  EnvOverride socket{"ZELKAPP_AGENT_SOCKET", (scratch / "ctl").string()};
  // NO_COLOR keeps colour escapes out of the output, so the exact string comparisons hold.
  EnvOverride color{"NO_COLOR", "1"};
  // Fixes the default display name that install falls back to, which later tests expect as
  // "lab-pc".
  EnvOverride name{"COMPUTERNAME", "lab-pc"};
  // Reads and writes the same units folder as the program, so a test can register services or
  // query their state directly.
  std::unique_ptr<ServiceManager> services = make_file_service_manager(scratch / "units");
  // The scratch root must be reachable by the unprivileged runs too, not only its open folders.
  void SetUp() override { fs::permissions(scratch.path(), fs::perms::all); }
};

// status exits with 0 even when nothing exists yet, and it names each missing piece.
TEST_F(AgentCommand, StatusOnAnEmptyAndOnARegisteredDataDirectory) {
  auto empty = agent({"status"});
  EXPECT_EQ(empty.exit_code, 0);
  EXPECT_EQ(empty.output, "Service:   ZelkAppAgent is NOT installed\n"
                          "Config:    cannot read " + (data() / "agent.toml").string() +
                              " - has `zelk-agent install` been run on this machine?\n"
                              "Device id: not registered yet (the host helper writes it once it reaches the "
                              "rendezvous)\n"
                              "Identity:  " + (data() / "identity.seed").string() + "\n"
                              "Logs:      " + (data() / "logs").string() + "\n");

  // Builds a registered machine by hand: a protected password in a saved config, a state file and
  // a service entry. The entry is created but never started, so status reports it as stopped.
  AgentConfig config{.rendezvous = "rv.example:21116", .display_name = "lab-pc"};
  ASSERT_TRUE(protect_password(config, "pw"));
  ASSERT_TRUE(save_config(config));
  write_all(data() / "agent-state.toml", "device_id = \"123456789\"\nregistered_at = 1700000000\nsession_id = 1\n");
  ASSERT_TRUE(services->create_agent_service("\"/bin/sleep\" 1000"));
  auto registered = agent({"status"});
  EXPECT_EQ(registered.exit_code, 0);
  // find is used because the Identity and Logs lines follow this block.
  EXPECT_NE(registered.output.find("Service:   ZelkAppAgent is stopped (win32 exit code 0)\n"
                                   "Config:    " + (data() / "agent.toml").string() + "\n           " +
                                   config_summary(config) + "\n"
                                   "Device id: 123456789 (registered at unix 1700000000, session 1)\n"),
            std::string::npos)
      << registered.output;

  // An empty device id is no registration.
  write_all(data() / "agent-state.toml", "device_id = \"\"\nregistered_at = 1700000000\nsession_id = 1\n");
  EXPECT_NE(agent({"status"}).output.find("Device id: not registered yet"), std::string::npos);
}

TEST_F(AgentCommand, PairListAndUnpairDevices) {
  fs::create_directories(data());
  auto none = agent({"devices"});
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_EQ(none.output, "No paired devices. Run `zelk-agent pair` to add one.\n");

  auto pair = agent({"pair"});
  EXPECT_EQ(pair.exit_code, 0);
  ASSERT_GT(pair.output.size(), 24u);
  // The prefix "Pairing code:  " is 15 characters long. The code is the next 9: four digits, a
  // space and four digits, as the next two checks confirm.
  const std::string code = pair.output.substr(15, 9);
  EXPECT_EQ(pair.output, "Pairing code:  " + code + "\nValid for 5 minutes, 3 attempts.\n"
                         "On your phone or other PC: Brevane > Add PC > enter this PC's ID and the code.\n"
                         "(`zelk-agent status` shows this PC's ID.)\n");
  EXPECT_EQ(code.find_first_not_of("0123456789 "), std::string::npos);
  EXPECT_EQ(code[4], ' ');
  // A TrustStore opened on the same folder sees the pairing the program stored. Formatting its
  // code reproduces the printed text.
  core::TrustStore store(data());
  ASSERT_TRUE(store.current_pairing());
  EXPECT_EQ(core::format_pairing_code(store.current_pairing()->code), code);

  // Two keys, filled with different bytes, are added straight to the store. Only the laptop is
  // touched, so it alone has a last-seen time.
  core::PublicKey phone{};
  phone.fill(0xab);
  core::PublicKey laptop{};
  laptop.fill(0x01);
  ASSERT_TRUE(store.add_paired_device(phone, "Phone"));
  ASSERT_TRUE(store.add_paired_device(laptop, "A laptop with a very long name indeed"));
  ASSERT_TRUE(store.touch_paired_device(laptop));
  auto listed = store.list_paired_devices();
  auto list = agent({"devices"});
  EXPECT_EQ(list.exit_code, 0);
  // Names shorter than 24 characters are padded to that width, so "Phone" gets 19 spaces. Longer
  // names are printed whole. A missing last-seen time prints as "never", and devices are listed in
  // the same order as list_paired_devices.
  EXPECT_EQ(list.output, core::key_hex(phone) + "  Phone" + std::string(19, ' ') + "  paired " +
                             std::to_string(listed[0].paired_at) + "  last seen never\n" + core::key_hex(laptop) +
                             "  A laptop with a very long name indeed  paired " +
                             std::to_string(listed[1].paired_at) + "  last seen " +
                             std::to_string(*listed[1].last_seen) + "\n");

  // Keys as copied: a trailing line end, upper case; bad lengths and digits.
  std::string upper = core::key_hex(phone);
  // The key is matched regardless of letter case. Trailing whitespace, such as a copied line end,
  // is ignored.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto revoked = agent({"unpair", upper + " \n"});
  EXPECT_EQ(revoked.exit_code, 0);
  EXPECT_EQ(revoked.output, "Device revoked.\n");
  // Revoking a key that is no longer paired is not an error. It exits with 0 and explains.
  auto again = agent({"unpair", core::key_hex(phone)});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.output, "No paired device has that key.\n");
  std::string hex = core::key_hex(laptop);
  // These are refused with status 1: one digit short, one digit long, the right length with a
  // non-hex character, and an empty key.
  for (const std::string& bad : {hex.substr(1), hex + "0", hex.substr(1) + "g", std::string()}) {
    auto refused = agent({"unpair", bad});
    EXPECT_EQ(refused.exit_code, 1) << bad;
    EXPECT_EQ(refused.output, "Error: not a device key; copy it from `zelk-agent devices`\n");
  }
  // Only the laptop is left, so none of the refused keys removed anything.
  EXPECT_EQ(store.list_paired_devices().size(), 1u);

  // Nobody else may write the store.
  auto nobody = agent_as_nobody({"pair"});
  EXPECT_EQ(nobody.exit_code, 1);
  EXPECT_TRUE(nobody.output.starts_with(
      "Error: could not write the trust store (run this from an elevated prompt)\n\nCaused by:\n    "))
      << nobody.output;
  // Even a well-formed key cannot be revoked without write access to the store.
  EXPECT_EQ(agent_as_nobody({"unpair", hex}).exit_code, 1);
}

// A damaged store makes the trust store warn (and move it aside); these
// commands set up no logging, so their output is their own texts alone.
TEST_F(AgentCommand, PairDevicesAndUnpairWriteOnlyTheirOwnTexts) {
  // With debug logging asked for, the output must still hold nothing but the command's own text.
  EnvOverride verbose("ZELK_LOG", "debug");
  fs::create_directories(data());
  const std::string key(64, 'a');
  struct Case {
    std::vector<std::string> args;
    std::string output;  // standard output and error together; empty: only the pairing text
  };
  for (const auto& c : std::vector<Case>{
           {{"devices"}, "No paired devices. Run `zelk-agent pair` to add one.\n"},
           {{"unpair", key}, "No paired device has that key.\n"},
           {{"pair"}, ""},
       }) {
    SCOPED_TRACE(c.args[0]);
    // The store is damaged again before every case, so each command hits the warn-and-move-aside
    // path.
    write_all(data() / "trust.json", "{ not json");
    auto r = agent(c.args);
    EXPECT_EQ(r.exit_code, 0);
    // The pairing code varies, so the pairing text is checked by its start, its end and its count
    // of exactly four lines.
    if (c.output.empty()) {
      EXPECT_TRUE(r.output.starts_with("Pairing code:  ")) << r.output;
      EXPECT_TRUE(r.output.ends_with("\n(`zelk-agent status` shows this PC's ID.)\n")) << r.output;
      EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 4) << r.output;
    } else {
      EXPECT_EQ(r.output, c.output);
    }
  }
}

// Without systemd nothing would start the agent at boot or after a crash:
// install refuses before it changes anything, instead of using the stand-in.
TEST_F(AgentCommand, WithoutSystemdInstallRefusesBeforeChangingAnything) {
  // Clearing the variable keeps the program's environment from selecting the file-backed manager.
  // The manager is built for a folder where no systemd runs.
  EnvOverride no_stand_in("ZELKAPP_SERVICE_DIR", std::nullopt);
  auto none = make_service_manager(scratch / "no-systemd-here");
  auto app = open_folder("app");
  write_all(app / "password", "s3cret\n");
  InstallArgs args;
  args.password_file = app / "password";
  ::testing::internal::CaptureStdout();
  auto r = install_agent(args, *none);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(),
            "cannot register the agent service: systemd does not run this machine, so nothing would start the agent "
            "at boot or restart it after a crash (a supervisor of your own may run `zelk-agent run` with "
            "INVOCATION_ID set)");
  // The refusal comes before the config or machine key is written and before the password file is
  // deleted.
  EXPECT_FALSE(fs::exists(data() / "agent.toml"));
  EXPECT_FALSE(fs::exists(scratch / "machine.key"));
  EXPECT_TRUE(fs::exists(app / "password"));
  // Nothing registered means nothing to report or remove.
  EXPECT_EQ(*none->open_agent_service(), false);
  EXPECT_TRUE(stop_service_and_wait(*none));
}

// Without systemd the command line is still checked first: its own errors
// are the ones shown, and nothing is written before the refusal.
TEST_F(AgentCommand, WithoutSystemdInstallStillNamesWhatIsWrongWithItsCommandLine) {
  EnvOverride no_stand_in("ZELKAPP_SERVICE_DIR", std::nullopt);
  auto none = make_service_manager(scratch / "no-systemd-here");
  auto app = open_folder("app");
  struct Case {
    std::optional<std::string> password;
    std::optional<std::string> file_text;  // a password file holding this
    std::string error;
  };
  // Whitespace-only passwords count as empty, both as an argument and as file text made of only
  // line ends.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "pass --password or --password-file"},
      {" \t ", std::nullopt, "the fixed password must not be empty"},
      {"", std::nullopt, "the fixed password must not be empty"},
      {std::nullopt, " \r\n\r\n", "the fixed password must not be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    InstallArgs args;
    args.password = c.password;
    if (c.file_text) {
      write_all(app / "password", *c.file_text);
      args.password_file = app / "password";
    }
    ::testing::internal::CaptureStdout();
    auto r = install_agent(args, *none);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), c.error);
    // An empty password file is deleted all the same.
    EXPECT_FALSE(fs::exists(app / "password"));
  }
  EXPECT_FALSE(fs::exists(data() / "agent.toml"));
  EXPECT_FALSE(fs::exists(scratch / "machine.key"));
}

// An install that dies while it writes the new machine key (here: the file
// size limit kills it at the first byte) leaves no short key behind, which
// would be "damaged" for good; the next install makes the key afresh.
TEST_F(AgentCommand, AnInstallKilledWhileWritingTheMachineKeyLeavesNoDamagedKey) {
  // "ulimit -f 0" sets the largest file the process may write to zero. The first byte written
  // raises SIGXFSZ, which ends the process by default.
  auto killed = run_program({"/bin/sh", "-c", "ulimit -f 0; exec \"$0\" \"$@\"", agent_program(), "install",
                             "--password", "pw", "--no-copy", "--from", "/bin/true"});
  EXPECT_NE(killed.exit_code, 0) << killed.output;
  // symlink_status makes a leftover link count as well, even a dangling one.
  EXPECT_FALSE(fs::exists(fs::symlink_status(scratch / "machine.key")));
  EXPECT_FALSE(fs::exists(data() / "agent.toml"));

  // A fresh install after the crash writes a 32-byte key. The config's password decrypts with it.
  auto again = agent({"install", "--password", "pw", "--no-copy", "--from", "/bin/true"});
  ASSERT_EQ(again.exit_code, 0) << again.output;
  EXPECT_EQ(fs::file_size(scratch / "machine.key"), 32u);
  EXPECT_EQ(*unprotect_password(*load_config()), "pw");
  EXPECT_EQ(agent({"uninstall", "--purge"}).exit_code, 0);
}

// Purge leaves nothing of the agent's behind: the data directory, the
// machine key (and a crash's temporary one), a socket a session host left,
// the service's files and folder. What is not the agent's stays.
TEST_F(AgentCommand, PurgeRemovesEverythingTheAgentCreatedInItsOwnPlaces) {
  auto installed = agent({"install", "--password", "pw", "--no-copy", "--from", "/bin/true"});
  ASSERT_EQ(installed.exit_code, 0) << installed.output;
  ASSERT_TRUE(fs::exists(scratch / "machine.key"));
  ASSERT_TRUE(fs::exists(scratch / "units" / "ZelkAppAgent.service"));
  // This name has the pattern of a crash's temporary key file, so purge must remove it.
  // "machine.key.old" does not match that pattern and must stay.
  write_all(scratch / "machine.key.tmp-Ab12Cd", "short");
  {
    // A session host that died left its socket.
    asio::io_context io;
    // Binding the acceptor creates the socket file. Closing it leaves the file on disk, just as a
    // dead host would.
    asio::local::stream_protocol::acceptor left(io, asio::local::stream_protocol::endpoint((scratch / "ctl").string()));
  }
  ASSERT_TRUE(fs::is_socket(scratch / "ctl"));
  write_all(scratch / "machine.key.old", "not the agent's");

  auto purged = agent({"uninstall", "--purge"});
  ASSERT_EQ(purged.exit_code, 0) << purged.output;
  EXPECT_EQ(purged.output, "Service ZelkAppAgent stopped and removed.\nRemoved " + data().string() + ".\n");
  // symlink_status makes even a dangling link count as something left behind.
  for (const char* gone : {"agent", "machine.key", "machine.key.tmp-Ab12Cd", "ctl", "units"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(scratch / gone))) << gone;
  }
  EXPECT_EQ(read_all(scratch / "machine.key.old"), "not the agent's");
}

TEST_F(AgentCommand, InstallAdoptsReinstallsOverTheRunningServiceAndUninstallHandsBack) {
  auto app = open_folder("app");
  // The identity and trust store to adopt. The password file's trailing CR/LF lines are dropped,
  // so the stored password is "s3cret".
  write_all(app / "identity.seed", std::string(32, '\x07'));
  write_all(app / "trust.json", "{\"version\":1}");
  write_all(app / "password", "s3cret\r\n\r\n");
  auto report = app / "report.txt";
  // The report already holds a longer text. The later check for exactly "ok" shows that the report
  // is replaced, with no old tail left behind.
  write_all(report, "an older and longer report");

  // A --name of only spaces falls back to the computer name. Of the three --allow values, only
  // "123456" draws the warning. All three are still stored, in order.
  auto fresh = agent({"install", "--password-file", (app / "password").string(), "--owner", "1000",
                      "--import-from", app.string(), "--rendezvous", "rv.example:21116", "--name", "   ",
                      "--allow", "123456", "--allow", "12345", "--allow", "ab12cd", "--report", report.string()});
  ASSERT_EQ(fresh.exit_code, 0) << fresh.output;
  EXPECT_EQ(read_all(report), "ok");
  const auto binary = "\"" + (data() / "bin" / "zelk-agent").string() + "\" run";
  EXPECT_EQ(fresh.output,
            "warning: \"123456\" looks like a rendezvous device id. The agent matches the peer label the engine "
            "reports on an incoming connect, which is a hex prefix of the technician's public key, so a numeric "
            "device id will never match. Check the agent log for the label of a real connection attempt and use "
            "that.\n"
            "Wrote " + (data() / "agent.toml").string() + " (SYSTEM + Administrators only).\n"
            "Adopted this PC's identity and paired devices from " + app.string() + ".\n"
            "Registered service ZelkAppAgent (Brevane Service).\n"
            "Service ZelkAppAgent started.\n"
            "Binary path: " + binary + "\n"
            "Config:      " + (data() / "agent.toml").string() + "\n"
            "Logs:        " + (data() / "logs").string() + "\n");
  auto config = load_config();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->rendezvous, "rv.example:21116");
  EXPECT_EQ(config->display_name, "lab-pc");
  EXPECT_EQ(config->technicians, (std::vector<std::string>{"123456", "12345", "ab12cd"}));
  EXPECT_EQ(config->owner_sid, "1000");
  EXPECT_FALSE(config->allow_any);
  EXPECT_EQ(*unprotect_password(*config), "s3cret");
  // Adopted, the originals and the password file gone, the program copied.
  EXPECT_EQ(read_all(data() / "identity.seed"), std::string(32, '\x07'));
  EXPECT_EQ(read_all(data() / "trust.json"), "{\"version\":1}");
  EXPECT_FALSE(fs::exists(app / "identity.seed"));
  EXPECT_FALSE(fs::exists(app / "trust.json"));
  EXPECT_FALSE(fs::exists(app / "password"));
  // The copied binary is left with owner-only read, write and execute permissions.
  EXPECT_EQ(fs::status(data() / "bin" / "zelk-agent").permissions(), fs::perms::owner_all);
  EXPECT_NE(read_all(scratch / "units" / "ZelkAppAgent.service").find("ExecStart=" + binary), std::string::npos);
  EXPECT_EQ(services->query_service_state()->current_state, kServiceRunning);

  // Again, with the service running and only a password: it is stopped
  // first, earlier settings stay, allow_any goes off.
  auto again = agent({"install", "--password", " two words "});
  ASSERT_EQ(again.exit_code, 0) << again.output;
  EXPECT_NE(again.output.find("Service ZelkAppAgent already registered; repointed it at the new binary.\n"
                              "Service ZelkAppAgent started.\n"),
            std::string::npos)
      << again.output;
  config = load_config();
  EXPECT_EQ(config->rendezvous, "rv.example:21116");
  EXPECT_EQ(config->owner_sid, "1000");
  EXPECT_EQ(config->technicians.size(), 3u);
  EXPECT_EQ(*unprotect_password(*config), " two words ");
  EXPECT_EQ(services->query_service_state()->current_state, kServiceRunning);
  // The first service was stopped before the second started.
  const auto log = data() / "logs" / "zelk-agent-service.log";
  // The service writes its log on its own schedule, so the test polls. A "starting" line must
  // appear after a "stopped" line.
  EXPECT_TRUE(testing::eventually([&] {
    auto text = read_all(log);
    auto stopped = text.find("ZelkApp agent service stopped");
    return stopped != std::string::npos && text.find("ZelkApp agent service starting", stopped) != std::string::npos;
  })) << read_all(log);

  // Hand back into a folder that already holds an identity, then purge.
  auto back = open_folder("back");
  write_all(back / "identity.seed", "older");
  auto removed = agent({"uninstall", "--export-to", back.string(), "--purge", "--report", report.string()});
  ASSERT_EQ(removed.exit_code, 0) << removed.output;
  // The hand back happens before the service is stopped and removed, and the purge comes last.
  EXPECT_EQ(removed.output, "Handed this PC's identity and paired devices back to " + back.string() + ".\n"
                            "Service ZelkAppAgent stopped and removed.\n"
                            "Removed " + data().string() + ".\n");
  EXPECT_EQ(read_all(report), "ok");
  EXPECT_EQ(read_all(back / "identity.seed"), std::string(32, '\x07'));
  EXPECT_EQ(read_all(back / "identity.seed.bak"), "older");
  EXPECT_EQ(read_all(back / "trust.json"), "{\"version\":1}");
  EXPECT_FALSE(fs::exists(data()));
  EXPECT_FALSE(*services->open_agent_service());

  // Uninstalling with nothing installed still exits with 0. It explains that the data folder was
  // left in place.
  auto nothing = agent({"uninstall"});
  EXPECT_EQ(nothing.exit_code, 0);
  EXPECT_EQ(nothing.output, "Service ZelkAppAgent is not installed.\nLeft " + data().string() +
                                " in place (pass --purge to delete the config and device identity).\n");
  auto no_identity = agent({"uninstall", "--export-to", back.string()});
  EXPECT_EQ(no_identity.exit_code, 0);
  // Handing back with no identity reports that fact and continues, so more lines follow.
  EXPECT_TRUE(no_identity.output.starts_with("No identity in " + data().string() + " to hand back.\n"));
}

TEST_F(AgentCommand, WithNoCopyTheServiceRunsTheGivenProgramWhereItIs) {
  auto r = agent({"install", "--password", "pw", "--no-copy", "--from", "/bin/true"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  // With --no-copy, the unit runs the --from program at its own path, and no bin folder is
  // created.
  EXPECT_NE(r.output.find("Binary path: \"/bin/true\" run\n"), std::string::npos) << r.output;
  EXPECT_FALSE(fs::exists(data() / "bin"));
  auto config = load_config();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->display_name, "lab-pc");
  // Without --rendezvous, the built-in default is used. Without --allow, no technicians are
  // stored.
  EXPECT_EQ(config->rendezvous, ZELK_AGENT_DEFAULT_RENDEZVOUS);
  EXPECT_TRUE(config->technicians.empty());
  EXPECT_EQ(agent({"uninstall", "--purge"}).exit_code, 0);
}

TEST_F(AgentCommand, EveryEarlyFailureEndsWithItsTextAndWritesItsReport) {
  auto app = open_folder("app");
  auto report = app / "report.txt";
  // The unprivileged install is refused with this text, which appears both in the report and on
  // the console.
  const std::string elevation =
      "`zelk-agent install` must run elevated. Re-run it from an Administrator command prompt (or right-click -> "
      "\"Run as administrator\").";
  struct Case {
    std::vector<std::string> args;
    bool as_nobody;
    std::string error;  // the report's text after "error: "
  };
  // Line ends only, so the file reads as an empty password.
  write_all(app / "blank", " \r\n");
  // An identity that is a link to a file of root's is not read through.
  fs::create_directories(scratch / "linked");
  // The link points at a file that root owns.
  fs::create_symlink("/etc/hostname", scratch / "linked" / "identity.seed");
  const std::vector<Case> cases = {
      {{"install", "--password", "pw"}, true, elevation},
      {{"install", "--password", "pw", "--owner", "S-1-5-21-1-2-3-1001"}, false,
       "--owner must be a numeric user id like 1000, got \"S-1-5-21-1-2-3-1001\""},
      {{"install", "--password", "pw", "--owner", "x\"y"}, false,
       "--owner must be a numeric user id like 1000, got \"x\\\"y\""},
      {{"install"}, false, "pass --password or --password-file"},
      {{"install", "--password-file", (app / "missing").string()}, false,
       "cannot read the password file " + (app / "missing").string() + ": No such file or directory"},
      {{"install", "--password-file", (app / "blank").string()}, false, "the fixed password must not be empty"},
      {{"install", "--password", "pw", "--import-from", (scratch / "empty").string()}, false,
       "no Brevane identity in " + (scratch / "empty").string()},
      {{"install", "--password", "pw", "--import-from", (scratch / "linked").string()}, false,
       "cannot copy " + (scratch / "linked" / "identity.seed").string() + " to " + (data() / "identity.seed").string() +
           ": Too many levels of symbolic links"},
      {{"uninstall", "--export-to", app.string()}, true, "`zelk-agent uninstall` must run elevated"},
      {{"uninstall"}, true,
       "`zelk-agent uninstall` must run elevated: it registers a Windows service and writes under %ProgramData%. "
       "Re-run it from an Administrator command prompt, or right-click the shortcut and choose \"Run as "
       "administrator\"."},
  };
  // Each case runs with --report. It must exit with 1, write "error: " plus the message to the
  // report with no trailing newline, and print "Error: " on the console.
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += " " + a;
    SCOPED_TRACE("zelk-agent" + line);
    write_all(app / "pw", "keep\n");
    auto args = c.args;
    if (args.size() > 1 && args[1] == "--owner") args.insert(args.end(), {"--password-file", (app / "pw").string()});
    args.insert(args.end(), {"--report", report.string()});
    auto r = c.as_nobody ? agent_as_nobody(args) : agent(args);
    EXPECT_EQ(r.exit_code, 1) << r.output;
    EXPECT_EQ(read_all(report), "error: " + c.error);
    EXPECT_NE(r.output.find("Error: "), std::string::npos) << r.output;
  }
  // A password file is neither read nor deleted before the owner is checked;
  // a blank one is deleted all the same.
  EXPECT_TRUE(fs::exists(app / "pw"));
  EXPECT_FALSE(fs::exists(app / "blank"));
  // Nothing was registered.
  EXPECT_FALSE(*services->open_agent_service());

  // The refusal's own texts on standard error.
  auto nobody = agent_as_nobody({"install", "--password", "pw"});
  EXPECT_EQ(nobody.output, "Error: " + elevation + "\n");
  auto missing = agent({"install", "--password-file", (app / "missing").string()});
  // On the console, the OS cause sits on its own indented line under "Caused by:". The report
  // joins the two with ": " on one line.
  EXPECT_EQ(missing.output, "Error: cannot read the password file " + (app / "missing").string() +
                                "\n\nCaused by:\n    No such file or directory\n");
  // A refused command line writes no report.
  fs::remove(report);
  // A repeated --report is refused by the parser with status 2. No command runs, so no report is
  // written.
  EXPECT_EQ(agent({"install", "--report", report.string(), "--report", report.string()}).exit_code, 2);
  EXPECT_FALSE(fs::exists(report));
}

TEST_F(AgentCommand, AHandBackThatCannotBeDoneFailsAndTheAgentKeepsItsCopy) {
  ASSERT_TRUE(services->create_agent_service("\"/bin/sleep\" 1000"));
  fs::create_directories(data());
  write_all(data() / "identity.seed", std::string(32, '\x07'));
  write_all(scratch / "file", "in the way");
  auto report = open_folder("app") / "report.txt";
  // Creating the export folder fails because its parent is a regular file.
  auto target = scratch / "file" / "brevane";
  auto r = agent({"uninstall", "--export-to", target.string(), "--purge", "--report", report.string()});
  EXPECT_EQ(r.exit_code, 1) << r.output;
  EXPECT_EQ(read_all(report), "error: cannot create " + target.string() + ": Not a directory");
  // After the failed hand back, the agent's identity is untouched and the service is still
  // registered. --purge never ran.
  EXPECT_EQ(read_all(data() / "identity.seed"), std::string(32, '\x07'));
  EXPECT_TRUE(*services->open_agent_service());
}

// Only a regular file holding valid UTF-8 is accepted as a password file. A link is refused rather
// than followed, and a FIFO, a character device and a directory are rejected. A refused file is
// left where it is.
TEST_F(AgentCommand, APasswordFileIsReadOnlyAsARegularFileAndOnlyThatFileIsDeleted) {
  auto app = open_folder("app");
  write_all(scratch / "outside", "pw-outside\n");
  fs::create_symlink(scratch / "outside", app / "link");
  ASSERT_EQ(::mkfifo((app / "fifo").c_str(), 0600), 0);
  // Creating a character device needs root, so this test, like the others here, assumes the
  // process runs as root.
  ASSERT_EQ(::mknod((app / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  fs::create_directories(app / "dir");
  // The byte 0xE9 on its own is not valid UTF-8. The same byte passed as --password is rejected
  // with its own message.
  write_all(app / "latin1", "caf\xe9\n");
  struct Case {
    std::vector<std::string> args;
    std::string error;  // after "error: "
  };
  auto file = [&](const std::string& name) { return (app / name).string(); };
  const std::vector<Case> cases = {
      {{"--password-file", file("link")},
       "cannot read the password file " + file("link") + ": Too many levels of symbolic links"},
      {{"--password-file", file("fifo")}, "cannot read the password file " + file("fifo") + ": not a regular file"},
      {{"--password-file", file("null")}, "cannot read the password file " + file("null") + ": not a regular file"},
      {{"--password-file", file("dir")}, "cannot read the password file " + file("dir") + ": not a regular file"},
      {{"--password-file", file("latin1")},
       "cannot read the password file " + file("latin1") + ": stream did not contain valid UTF-8"},
      {{"--password", "caf\xe9"}, "the fixed password is not valid UTF-8"},
  };
  auto report = app / "report.txt";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    std::vector<std::string> args = {"install"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"--report", report.string()});
    auto r = agent(args);
    EXPECT_EQ(r.exit_code, 1) << r.output;
    EXPECT_EQ(read_all(report), "error: " + c.error);
  }
  // Everything is still there, as it was.
  EXPECT_TRUE(fs::is_symlink(app / "link"));
  // The link's target was never read through, changed or deleted.
  EXPECT_EQ(read_all(scratch / "outside"), "pw-outside\n");
  EXPECT_TRUE(fs::is_fifo(app / "fifo"));
  EXPECT_TRUE(fs::is_character_file(app / "null"));
  EXPECT_TRUE(fs::is_directory(app / "dir"));
  EXPECT_TRUE(fs::exists(app / "latin1"));
  // No case got as far as writing the config.
  EXPECT_FALSE(fs::exists(data() / "agent.toml"));
}

}  // namespace
}  // namespace zelk::agent
