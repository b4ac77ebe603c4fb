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

namespace zelk::agent {
namespace fs = std::filesystem;
namespace {

// identity.seed and trust.json copied into `folder`, which a user chose:
// each written fresh, an earlier file kept as "<name>.bak".
AgentResult<void> export_identity(const fs::path& data_dir, const fs::path& folder) {
  std::error_code ec;
  struct stat seed {};
  if (::stat((data_dir / "identity.seed").c_str(), &seed) != 0) {
    std::printf("No identity in %s to hand back.\n", data_dir.c_str());
    return {};
  }
  fs::create_directories(folder, ec);
  if (ec) return agent_fail(AgentError::os("cannot create " + folder.string(), ec));
  for (std::string_view name : {"identity.seed", "trust.json"}) {
    fs::path from = data_dir / name;
    fs::path to = folder / name;
    if (!fs::exists(fs::symlink_status(from, ec))) continue;
    std::string bytes;
    auto failed = read_whole_file(from, bytes, false);
    if (!failed) failed = write_fresh_file(to, bytes, true);
    if (failed) return agent_fail(AgentError::os("cannot copy " + from.string() + " to " + to.string(), failed));
    // The user's application reads them as that user.
    // The user's application reads them as that user: they take the
    // folder's owner, and stay private.
    struct stat dir {};
    if (::stat(folder.c_str(), &dir) == 0) (void)::chown(to.c_str(), dir.st_uid, dir.st_gid);
    (void)::chmod(to.c_str(), 0600);
  }
  std::printf("Handed this PC's identity and paired devices back to %s.\n", folder.c_str());
  return {};
}

AgentResult<void> remove_service(const UninstallArgs& args, ServiceManager& services) {
  if (args.export_to) {
    if (!is_elevated()) return agent_fail(AgentError("`zelk-agent uninstall` must run elevated"));
    if (auto exported = export_identity(agent_data_dir(), *args.export_to); !exported) return exported;
  }
  if (auto elevated = require_elevated("uninstall"); !elevated) return elevated;

  const std::string name(kServiceName);
  auto installed = services.open_agent_service();
  if (!installed) return agent_fail(installed.error());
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
  std::fflush(stdout);
  return write_report(args.report, std::move(outcome));
}

}  // namespace zelk::agent
