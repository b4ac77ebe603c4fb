#include "zelk/agent/service_manager.hpp"

#include <cstdlib>
#include <thread>

#include <fmt/format.h>

namespace zelk::agent {

AgentResult<void> stop_service_and_wait(ServiceManager& manager, const StopWait& wait) {
  if (!manager.request_stop()) return {};
  auto deadline = wait.now() + wait.limit;
  while (true) {
    if (wait.now() >= deadline) {
      return agent_fail(AgentError(fmt::format(
          "the service did not stop within {}s", std::chrono::duration_cast<std::chrono::seconds>(wait.limit).count())));
    }
    auto status = manager.query_service_state();
    if (!status) return agent_fail(status.error());
    if (status->current_state == kServiceStopped) return {};
    if (wait.sleep) {
      wait.sleep(wait.poll);
    } else {
      std::this_thread::sleep_for(wait.poll);
    }
  }
}

std::string unit_text(std::string_view binary_path) {
  return fmt::format(
      "[Unit]\n"
      "Description={}\n"
      "After=network-online.target systemd-logind.service\n"
      "Wants=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "User=root\n"
      "ExecStart={}\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      kServiceDisplayName, binary_path);
}

std::string description_dropin_text() { return fmt::format("[Unit]\nX-Description={}\n", kServiceDescription); }

// Restart after 5 s; more than three failures within a day stop the retries.
std::string failure_dropin_text() {
  return "[Unit]\n"
         "StartLimitIntervalSec=86400\n"
         "StartLimitBurst=3\n"
         "\n"
         "[Service]\n"
         "Restart=on-failure\n"
         "RestartSec=5\n";
}

std::vector<std::string> split_exec_start(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  auto skip = [&] {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  };
  skip();
  while (i < line.size()) {
    std::string word;
    if (line[i] == '"') {
      auto end = line.find('"', i + 1);
      if (end == std::string_view::npos) end = line.size();
      word = std::string(line.substr(i + 1, end - i - 1));
      i = end == line.size() ? end : end + 1;
    } else {
      auto end = line.find_first_of(" \t", i);
      if (end == std::string_view::npos) end = line.size();
      word = std::string(line.substr(i, end - i));
      i = end;
    }
    out.push_back(std::move(word));
    skip();
  }
  return out;
}

std::unique_ptr<ServiceManager> make_service_manager() {
  if (const char* dir = std::getenv("ZELKAPP_SERVICE_DIR"); dir != nullptr && *dir != '\0') {
    return make_file_service_manager(dir);
  }
  std::error_code ec;
  if (std::filesystem::is_directory("/run/systemd/system", ec)) return make_systemd_service_manager();
  return make_file_service_manager("/var/lib/zelkapp-service");
}

}  // namespace zelk::agent
