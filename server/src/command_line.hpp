#pragma once
// The zelk-rendezvous command line, parsed with CLI11 into a ServerConfig.
//
// Threading: pure function of its arguments and the environment (HOME and
// XDG_STATE_HOME pick the default data directory).

#include <expected>
#include <string>

#include "server_config.hpp"

namespace zelk::rendezvous {

// Parsing ended without a configuration: --help (code 0, text for stdout) or
// a bad option (code 2, error text for stderr).
struct CommandLineExit {
  int code;
  std::string text;
};

std::expected<ServerConfig, CommandLineExit> parse_command_line(int argc, const char* const* argv);

// $XDG_STATE_HOME/zelk-rendezvous, else $HOME/.local/state/zelk-rendezvous,
// else ./zelk-rendezvous-data.
std::string default_data_dir();

}  // namespace zelk::rendezvous
