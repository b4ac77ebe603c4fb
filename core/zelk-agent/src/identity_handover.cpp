/*
 * Copies identity.seed and trust.json between the agent data directory and a user's folder, in
 * either direction. export_identity reads each file from the data directory through a UserFolder
 * and writes it fresh into the target folder. Adoption::adopt reads each file from the user's
 * folder, writes it privately into the data directory with a restricted ACL, and records the
 * FileIdentity it read. remove_originals is called later on that Adoption and deletes a source
 * only while it is still the recorded file.
 */
#include "identity_handover.hpp"

#include <cstdio>

#include <sys/stat.h>

#include "zelk/agent/agent_config.hpp"
#include "zelk/agent/agent_paths.hpp"

namespace zelk::agent {
namespace fs = std::filesystem;
namespace {

// identity.seed comes first, so in adopt a missing seed fails before trust.json is written
// anywhere.
constexpr std::string_view kNames[] = {"identity.seed", "trust.json"};
// The trust store's own cap; an identity is 32 bytes.
constexpr std::size_t kMaxFileBytes = 16 * 1024 * 1024;

AgentError copy_error(const fs::path& from, const fs::path& to, std::error_code ec) {
  return AgentError("cannot copy " + from.string() + " to " + to.string(), user_folder_error_text(ec));
}

}  // namespace

AgentResult<void> export_identity(const fs::path& data_dir, const fs::path& folder) {
  struct stat seed {};
  // Any stat failure counts as no identity, not only a missing file: nothing is created and the
  // call succeeds.
  if (::stat((data_dir / "identity.seed").c_str(), &seed) != 0) {
    std::printf("No identity in %s to hand back.\n", data_dir.c_str());
    return {};
  }
  UserFolder source;
  if (auto ec = UserFolder::open(data_dir, source)) {
    return agent_fail(AgentError("cannot read " + data_dir.string(), user_folder_error_text(ec)));
  }
  UserFolder target;
  if (auto ec = UserFolder::open_or_create(folder, target)) {
    return agent_fail(AgentError("cannot create " + folder.string(), user_folder_error_text(ec)));
  }
  for (std::string_view name : kNames) {
    fs::path from = data_dir / name;
    fs::path to = folder / name;
    std::string bytes;
    FileIdentity id;
    auto failed = source.read_regular(name, bytes, id, kMaxFileBytes);
    // A missing file is skipped, so trust.json alone may be absent. Any other read or write error
    // returns at once and leaves a seed already written in place.
    if (failed == std::errc::no_such_file_or_directory) continue;
    // The user's application reads them as that user: they take the
    // folder's owner, and stay private from the moment they exist.
    if (!failed) failed = target.write_fresh(name, bytes, true);
    if (failed) return agent_fail(copy_error(from, to, failed));
  }
  std::printf("Handed this PC's identity and paired devices back to %s.\n", folder.c_str());
  return {};
}

AgentResult<Adoption> Adoption::adopt(const fs::path& folder, const fs::path& data_dir) {
  Adoption out;
  auto ec = UserFolder::open(folder, out.folder_);
  // A missing folder, or a path through a regular file, is kept in ec rather than failing here, so
  // the loop reports it as no identity.
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
    return agent_fail(AgentError("cannot read " + folder.string(), user_folder_error_text(ec)));
  }
  for (std::string_view name : kNames) {
    fs::path from = folder / name;
    fs::path to = data_dir / name;
    std::string bytes;
    FileIdentity id;
    // ec stands for every name. With no folder, the first name, identity.seed, takes the missing
    // branch and returns.
    auto failed = ec ? ec : out.folder_.read_regular(name, bytes, id, kMaxFileBytes);
    if (failed == std::errc::no_such_file_or_directory || failed == std::errc::not_a_directory) {
      if (name == "identity.seed") return agent_fail(AgentError("no Brevane identity in " + folder.string()));
      continue;
    }
    if (failed) return agent_fail(copy_error(from, to, failed));
    if (auto w = write_private_file(to, bytes); !w) {
      return agent_fail(AgentError("cannot copy " + from.string() + " to " + to.string(), w.error()));
    }
    if (auto restricted = restrict_acl(to); !restricted) {
      return agent_fail(AgentError("cannot restrict the ACL on " + to.string(), restricted.error()));
    }
    // The recorded identity is what remove_originals later compares against before deleting.
    out.taken_.push_back(Taken{std::string(name), id});
  }
  std::printf("Adopted this PC's identity and paired devices from %s.\n", folder.c_str());
  return out;
}

void Adoption::remove_originals() const {
  for (const auto& taken : taken_) {
    if (auto ec = folder_.remove_if_same(taken.name, taken.id)) {
      // A file already gone gets no warning; other failures only warn and the loop goes on.
      if (ec == std::errc::no_such_file_or_directory) continue;
      std::fprintf(stderr, "warning: could not remove %s: %s\n", (folder_.path() / taken.name).c_str(),
                   user_folder_error_text(ec).c_str());
    }
  }
}

}  // namespace zelk::agent
