#pragma once
// The folder that receives files from the peer of a session:
//   USERPROFILE set -> $USERPROFILE/Downloads/ZelkApp
//   HOME set        -> $HOME/Downloads/ZelkApp
//   otherwise       -> <temp dir>/zelkapp/downloads
// An empty variable counts as unset, so received files never land in the
// current directory. The folder is created with its missing parents; when
// that fails a warning is logged and the path is returned all the same (the
// file's own open then fails with its error). In the shared temp folder the
// folders are claimed instead (claim_temp_folder, data_dir.hpp): created
// private, and refused with TempFolderError when one there is not ours alone.
//
// THREADING: safe from any thread; creating the folder is blocking file I/O.

#include <filesystem>

#include "zelk/base/error.hpp"
#include "trust/data_dir.hpp"

namespace zelk::core {

zelk::Result<std::filesystem::path> download_dir(const EnvLookup& env = process_env);

}  // namespace zelk::core
