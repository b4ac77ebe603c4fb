/*
 * Parses the command line and runs the one command it names, returning the process exit status.
 * The parsed command is a variant, and std::visit with an Overloaded set of lambdas picks its
 * branch. Each branch first chooses its logging: the console for install, uninstall and status, a
 * file for run, none for pair, devices and unpair. Results that are an AgentResult go through
 * finish, which flushes stdout and gives 0 on success, or 1 with the error report on stderr.
 */
#include "zelk/agent/agent_main.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "zelk/agent/agent_cli.hpp"
#include "zelk/agent/agent_commands.hpp"
#include "zelk/agent/agent_config.hpp"
#include "zelk/agent/agent_log.hpp"
#include "zelk/agent/agent_paths.hpp"
#include "zelk/agent/report_file.hpp"
#include "zelk/agent/service_main.hpp"
#include "zelk/agent/service_manager.hpp"
#include "zelk/agent/session_host.hpp"

namespace zelk::agent {
namespace {

// Merges the lambdas into one callable that has all their operator() overloads, so std::visit
// calls the one taking the variant's current alternative; the deduction guide below lets it be
// built straight from the lambdas.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The engine's identity and trust store in this process live in the agent
// data directory, whatever the parent process had set.
void pin_identity_location() {
  auto seed = identity_seed_path();
  // Creating the seed's folder is best effort: a failure is ignored here, and the variable is set
  // to the seed path all the same.
  std::error_code ignored;
  std::filesystem::create_directories(seed.parent_path(), ignored);
  ::setenv("ZELKAPP_IDENTITY_PATH", seed.c_str(), 1);
}

int finish(const AgentResult<void>& outcome) {
  std::fflush(stdout);
  if (outcome) return 0;
  std::fprintf(stderr, "%s\n", outcome.error().report().c_str());
  return 1;
}

}  // namespace

int agent_main(int argc, char** argv) {
  // Drops argv[0], the program name, when there is one; with argc 0 the list is empty.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto cli = parse_agent_cli(args);
  if (!cli) {
    // A parse failure carries its own text, the stream it belongs on and the exit status; the test
    // expects 2 for an unknown command.
    std::fputs(cli.error().text.c_str(), cli.error().to_stdout() ? stdout : stderr);
    return cli.error().status;
  }
  return std::visit(
      Overloaded{
          [](const InstallArgs& a) {
            init_console_logging();
            auto services = make_service_manager();
            InstallArgs without_report = a;
            without_report.report.reset();
            auto outcome = install_agent(without_report, *services);
            std::fflush(stdout);
            // The report is written after install whatever the outcome, and finish judges what
            // write_report returns.
            return finish(write_report(a.report, std::move(outcome)));
          },
          [](const UninstallArgs& a) {
            init_console_logging();
            auto services = make_service_manager();
            return finish(uninstall_agent(a, *services));
          },
          [](const StatusCommand&) {
            init_console_logging();
            auto services = make_service_manager();
            show_status(*services);
            return 0;
          },
          [](const RunCommand&) {
            pin_identity_location();
            init_file_logging("service");
            // Only a service manager runs the service: by hand it would not
            // be stopped, restarted or started at boot.
            if (!started_by_service_manager()) {
              return finish(agent_fail(AgentError(
                  "StartServiceCtrlDispatcher failed - `zelk-agent run` is the SCM entry point and cannot be "
                  "started by hand; use `zelk-agent host` to run the session helper directly",
                  "no service manager started this process (neither INVOCATION_ID nor " +
                      std::string(kStandInMarker) + " is set)")));
            }
            // This runs only after the service-manager check has passed, so a refused run leaves
            // the data directory as it was.
            remove_stale_temporaries(agent_data_dir());
            return run_service();
          },
          [](const PairCommand&) {
            init_no_logging();
            return finish(pair_new_device());
          },
          [](const DevicesCommand&) {
            init_no_logging();
            list_devices();
            return 0;
          },
          [](const UnpairArgs& a) {
            init_no_logging();
            return finish(revoke_device(a.key));
          },
          [](const HostCommand&) {
            pin_identity_location();
            return run_session_host();
          },
      },
      *cli);
}

}  // namespace zelk::agent
