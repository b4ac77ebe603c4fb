#include "zelk/agent/agent_commands.hpp"

#include <sys/stat.h>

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
using testing::read_all;
using testing::ScratchDir;
using testing::write_all;

std::string agent_program() {
  const char* bin = std::getenv("ZELK_TEST_BIN_DIR");
  return (fs::path(bin ? bin : ".") / "core" / "zelk-agent" / "zelk-agent").string();
}

// The program run against a scratch data directory and the file-backed
// service manager, as root and (through setpriv) as nobody.
class AgentCommand : public ::testing::Test {
 protected:
  ProgramOutput agent(std::vector<std::string> args) {
    args.insert(args.begin(), agent_program());
    return run_program(args);
  }
  ProgramOutput agent_as_nobody(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", agent_program()});
    return run_program(args);
  }
  fs::path data() const { return scratch / "agent"; }
  // A folder anyone may write, for what nobody writes.
  fs::path open_folder(const std::string& name) {
    fs::create_directories(scratch / name);
    fs::permissions(scratch / name, fs::perms::all);
    return scratch / name;
  }

  ScratchDir scratch;
  EnvOverride dir{"ZELKAPP_AGENT_DIR", (scratch / "agent").string()};
  EnvOverride key{"ZELKAPP_MACHINE_KEY", (scratch / "machine.key").string()};
  EnvOverride units{"ZELKAPP_SERVICE_DIR", (scratch / "units").string()};
  EnvOverride session{"ZELKAPP_CONSOLE_SESSION", (scratch / "session").string()};
  EnvOverride socket{"ZELKAPP_AGENT_SOCKET", (scratch / "ctl").string()};
  EnvOverride color{"NO_COLOR", "1"};
  EnvOverride name{"COMPUTERNAME", "lab-pc"};
  std::unique_ptr<ServiceManager> services = make_file_service_manager(scratch / "units");
  void SetUp() override { fs::permissions(scratch.path(), fs::perms::all); }
};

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

  AgentConfig config{.rendezvous = "rv.example:21116", .display_name = "lab-pc"};
  ASSERT_TRUE(protect_password(config, "pw"));
  ASSERT_TRUE(save_config(config));
  write_all(data() / "agent-state.toml", "device_id = \"123456789\"\nregistered_at = 1700000000\nsession_id = 1\n");
  ASSERT_TRUE(services->create_agent_service("\"/bin/sleep\" 1000"));
  auto registered = agent({"status"});
  EXPECT_EQ(registered.exit_code, 0);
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
  const std::string code = pair.output.substr(15, 9);
  EXPECT_EQ(pair.output, "Pairing code:  " + code + "\nValid for 5 minutes, 3 attempts.\n"
                         "On your phone or other PC: Brevane > Add PC > enter this PC's ID and the code.\n"
                         "(`zelk-agent status` shows this PC's ID.)\n");
  EXPECT_EQ(code.find_first_not_of("0123456789 "), std::string::npos);
  EXPECT_EQ(code[4], ' ');
  core::TrustStore store(data());
  ASSERT_TRUE(store.current_pairing());
  EXPECT_EQ(core::format_pairing_code(store.current_pairing()->code), code);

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
  EXPECT_EQ(list.output, core::key_hex(phone) + "  Phone" + std::string(19, ' ') + "  paired " +
                             std::to_string(listed[0].paired_at) + "  last seen never\n" + core::key_hex(laptop) +
                             "  A laptop with a very long name indeed  paired " +
                             std::to_string(listed[1].paired_at) + "  last seen " +
                             std::to_string(*listed[1].last_seen) + "\n");

  // Keys as copied: a trailing line end, upper case; bad lengths and digits.
  std::string upper = core::key_hex(phone);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto revoked = agent({"unpair", upper + " \n"});
  EXPECT_EQ(revoked.exit_code, 0);
  EXPECT_EQ(revoked.output, "Device revoked.\n");
  auto again = agent({"unpair", core::key_hex(phone)});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.output, "No paired device has that key.\n");
  std::string hex = core::key_hex(laptop);
  for (const std::string& bad : {hex.substr(1), hex + "0", hex.substr(1) + "g", std::string()}) {
    auto refused = agent({"unpair", bad});
    EXPECT_EQ(refused.exit_code, 1) << bad;
    EXPECT_EQ(refused.output, "Error: not a device key; copy it from `zelk-agent devices`\n");
  }
  EXPECT_EQ(store.list_paired_devices().size(), 1u);

  // Nobody else may write the store.
  auto nobody = agent_as_nobody({"pair"});
  EXPECT_EQ(nobody.exit_code, 1);
  EXPECT_TRUE(nobody.output.starts_with(
      "Error: could not write the trust store (run this from an elevated prompt)\n\nCaused by:\n    "))
      << nobody.output;
  EXPECT_EQ(agent_as_nobody({"unpair", hex}).exit_code, 1);
}

}  // namespace
}  // namespace zelk::agent
