/*
 * Writes a one-line outcome report, either "ok" or "error: " followed by the full error chain, to
 * an optional path and hands the result back unchanged. Failing to write the report never changes
 * that result; it only prints a warning to stderr. The file is created through UserFolder in the
 * report's parent folder. report_owner picks its owner: the folder's owner, except in a root-owned
 * sticky folder, where the uid that pkexec or sudo left in the environment is used when present.
 */
#include "zelk/agent/report_file.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/stat.h>

#include "user_folder.hpp"

namespace zelk::agent {
namespace fs = std::filesystem;
namespace {

// The user who ran the elevated command, as pkexec or sudo recorded it.
std::optional<uid_t> invoking_user() {
  // PKEXEC_UID is tried before SUDO_UID, and an unset or empty variable falls through to the next
  // one.
  for (const char* var : {"PKEXEC_UID", "SUDO_UID"}) {
    const char* text = std::getenv(var);
    if (text == nullptr || *text == '\0') continue;
    unsigned long value = 0;
    auto end = text + std::char_traits<char>::length(text);
    auto [ptr, ec] = std::from_chars(text, end, value);
    // Only text parsed whole as digits is accepted, so "1000x", "-1" or " 1000" are rejected, and
    // so is any value at or above 0xFFFFFFFF.
    if (ec == std::errc{} && ptr == end && value < 0xFFFFFFFFul) return static_cast<uid_t>(value);
  }
  return std::nullopt;
}

}  // namespace

uid_t report_owner(uid_t folder_owner, mode_t folder_mode) {
  // A shared temp folder (root's, sticky) tells nothing of the caller.
  if (folder_owner == 0 && (folder_mode & S_ISVTX) != 0) {
    // With neither variable usable, the file stays root's, like the folder.
    if (auto uid = invoking_user()) return *uid;
  }
  return folder_owner;
}

AgentResult<void> write_report(const std::optional<fs::path>& report, AgentResult<void> result) {
  if (!report) return result;
  std::string text = result ? std::string("ok") : "error: " + result.error().full();
  // A bare file name such as "report.txt" is written in the current directory.
  const fs::path folder_path = report->has_parent_path() ? report->parent_path() : fs::path(".");
  UserFolder folder;
  auto ec = UserFolder::open(folder_path, folder);
  // A path ending in a separator, such as "out/", has no file name and is refused as a directory
  // even when the folder opens.
  if (!ec && !report->has_filename()) ec = std::make_error_code(std::errc::is_a_directory);
  if (!ec) {
    uid_t owner = report_owner(folder.owner(), folder.mode());
    // The folder's group is kept only when the folder's owner also owns the report; for an
    // invoking user, -1 is passed as the group instead.
    gid_t group = owner == folder.owner() ? folder.group() : static_cast<gid_t>(-1);
    ec = folder.write_fresh(report->filename().string(), text, false, owner, group, 0644);
  }
  if (ec) {
    std::fprintf(stderr, "warning: could not write %s: %s\n", report->c_str(), user_folder_error_text(ec).c_str());
  }
  return result;
}

}  // namespace zelk::agent
