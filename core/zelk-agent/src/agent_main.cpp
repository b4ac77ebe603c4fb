#include "zelk/agent/agent_main.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "zelk/agent/agent_log.hpp"
#include "zelk/agent/agent_paths.hpp"
#include "zelk/agent/service_main.hpp"
#include "zelk/agent/session_host.hpp"

namespace zelk::agent {

int agent_main(int argc, char** argv) {
  std::string_view command = argc >= 2 ? std::string_view(argv[1]) : std::string_view();
  if (command == "run" || command == "host") {
    // The engine's identity and trust store live in the agent data directory.
    ::setenv("ZELKAPP_IDENTITY_PATH", identity_seed_path().c_str(), 1);
    if (command == "run") {
      init_file_logging("service");
      return run_service();
    }
    return run_session_host();
  }
  std::fputs("Usage: zelk-agent <COMMAND>\n\nCommands:\n  run   Run as the agent service\n  host  Run the session host\n",
             stderr);
  return 2;
}

}  // namespace zelk::agent
