#pragma once
// What `uninstall --purge` removes besides the data directory: everything
// else the agent created in places of its own, namely the machine key (with
// any temporary sibling a crash left) and the control socket, and their
// folders when they are the default ones and end up empty. Files the agent
// received for the user live in the user's folders and stay.
//
// THREADING: the command line's thread.

#include <filesystem>
#include <string>
#include <vector>

namespace zelk::agent {

// "<path>: <system error>" for each entry that could not be removed.
std::vector<std::string> purge_agent_files();

}  // namespace zelk::agent
