// `zelk-agent uninstall`: hands the identity back when asked, stops and
// removes the service, then purges or keeps the data directory.
#include <cstdio>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "agent_purge.hpp"
#include "zelk/agent/agent_commands.hpp"
#include "zelk/agent/agent_paths.hpp"
#include "zelk/agent/report_file.hpp"
#include "identity_handover.hpp"

namespace zelk::agent {
namespace fs = std::filesystem;
namespace {

// When an export target is given, the identity is exported before anything is stopped or removed,
// so a failed export ends the uninstall with nothing touched.
AgentResult<void> remove_service(const UninstallArgs& args, ServiceManager& services) {
  if (args.export_to) {
    if (!is_elevated()) return agent_fail(AgentError("`zelk-agent uninstall` must run elevated"));
    if (auto exported = export_identity(agent_data_dir(), *args.export_to); !exported) return exported;
  }
  if (auto elevated = require_elevated("uninstall"); !elevated) return elevated;

  const std::string name(kServiceName);
  auto installed = services.open_agent_service();
  if (!installed) return agent_fail(installed.error());
  // A service that is not installed is not an error; the data directory is still handled below.
  if (!*installed) {
    std::printf("Service %s is not installed.\n", name.c_str());
  } else {
    if (auto stopped = stop_service_and_wait(services); !stopped) return stopped;
    if (auto deleted = services.delete_agent_service(); !deleted) {
      return agent_fail(AgentError("DeleteService failed", deleted.error()));
    }
    std::printf("Service %s stopped and removed.\n", name.c_str());
  }

  fs::path dir = agent_data_dir();
  // Failing to remove the directory or any file from purge_agent_files is only printed, and the
  // result stays successful.
  if (args.purge) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ec) {
      std::printf("Could not remove %s: %s\n", dir.c_str(), ec.message().c_str());
    } else {
      std::printf("Removed %s.\n", dir.c_str());
    }
    for (const auto& failure : purge_agent_files()) std::printf("Could not remove %s\n", failure.c_str());
  } else {
    std::printf("Left %s in place (pass --purge to delete the config and device identity).\n", dir.c_str());
  }
  return {};
}

}  // namespace

AgentResult<void> uninstall_agent(const UninstallArgs& args, ServiceManager& services) {
  auto outcome = remove_service(args, services);
  // stdout is flushed before the outcome, success or failure, is handed to write_report.
  std::fflush(stdout);
  return write_report(args.report, std::move(outcome));
}

}  // namespace zelk::agent
