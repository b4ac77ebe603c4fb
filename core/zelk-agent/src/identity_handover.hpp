#pragma once
// The device identity and paired devices moving between the desktop
// application's folder and the agent data directory: handed back on
// uninstall (export_identity) and adopted on install (Adoption). The
// application's folder is the user's, so both work through a UserFolder:
// nothing there is followed, created as root, or removed unless it is still
// the file that was read.
//
// THREADING: the command's main thread; blocking file I/O.

#include <filesystem>
#include <string>
#include <vector>

#include "user_folder.hpp"
#include "zelk/agent/agent_error.hpp"

namespace zelk::agent {

// identity.seed and trust.json of `data_dir` written fresh into `folder`
// (missing folders made as the owner of the nearest existing parent), each
// owned by the folder's owner, mode 0600; an earlier file kept as
// "<name>.bak". Prints its line; no identity in `data_dir` is no error.
AgentResult<void> export_identity(const std::filesystem::path& data_dir, const std::filesystem::path& folder);

// The files adopted from the application's folder, read once and removed
// from there only after the service is in place.
class Adoption {
 public:
  // Reads identity.seed (required) and trust.json (if there) from `folder`
  // and writes them into `data_dir`; prints its line.
  static AgentResult<Adoption> adopt(const std::filesystem::path& folder, const std::filesystem::path& data_dir);

  // Removes the originals that still are the files read; a failure warns.
  void remove_originals() const;

 private:
  struct Taken {
    std::string name;
    FileIdentity id;
  };
  UserFolder folder_;
  std::vector<Taken> taken_;
};

}  // namespace zelk::agent
