#pragma once
// Making a rename durable: after a file is renamed into place, the folder's
// own entry must reach the disk too, or a crash may bring back the old name
// (or none) although the file's bytes were synced.
//
// THREADING: plain function; blocking I/O on the calling thread.

#include <filesystem>

namespace zelk::agent {

// fsync of the folder that holds `path`; false when it could not be done.
bool sync_parent_directory(const std::filesystem::path& path);

}  // namespace zelk::agent
