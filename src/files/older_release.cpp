/*
 * Judges by content which files on a node an earlier release wrote, and brings the created-files
 * list in line with that. The small text checks serve HoldsTheAgentsForm, which both list
 * functions consult: one begins a list where there is none, the other takes key files with a
 * foreign form off an existing list. Outside the data directory, a file that cannot be read counts
 * as not the agent's. Neither function hands an error back to its caller; a list that cannot be
 * written ends in a warning.
 */
#include "files/older_release.h"

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "files/created_files.h"
#include "log/log.h"

namespace agent {
namespace {

// Uses lstat, so a dangling link counts as present; a path that cannot be examined counts as
// absent.
bool Present(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool IsBase64(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// A WireGuard key as wg prints it: 32 bytes in base64, 44 characters ending in "=".
bool IsKey(std::string_view s) {
  // 256 bits take 43 characters of six bits plus one pad, so the "=" is tested apart from the
  // alphabet.
  if (s.size() != 44 || s.back() != '=') return false;
  for (char c : s.substr(0, 43))
    if (!IsBase64(c)) return false;
  return true;
}

bool IsLowerHex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool AgentsKeyFile(std::string_view text) {
  // The size test goes first because substr(44) throws on a shorter text.
  return text.size() == 46 && text.substr(44) == "\n\n" && IsKey(text.substr(0, 44));
}

bool AgentsPSKLine(std::string_view text) {
  if (text.empty() || text.back() != '\n') return false;
  text.remove_suffix(1);
  // The last colon divides the line, so an identity may hold colons itself: in "a:b:" and 64
  // digits it is "a:b". A colon at position 0 means an empty identity and is refused.
  const size_t colon = text.rfind(':');
  if (colon == 0 || colon == std::string_view::npos || text.find('\n') != std::string_view::npos)
    return false;
  const std::string_view key = text.substr(colon + 1);
  return key.size() == 64 && IsLowerHex(key);
}

}  // namespace

bool HoldsTheAgentsForm(const NodeFiles& files, NodeFile file) {
  const FileEntry& entry = EntryOf(file);
  if (entry.place == Place::kData) return Present(files.Path(file));
  auto text = files.Read(file, common::Links::kRefuse);
  if (!text.ok()) return false;
  if (entry.rendered) {
    const std::string& t = text.value();
    const size_t nl = t.find('\n');
    // The mark must be the whole first line; a longer line that begins with it does not match.
    return nl != std::string::npos && t.compare(0, nl, kRenderedMark) == 0;
  }
  switch (file) {
    case NodeFile::kPrivateKey:
    case NodeFile::kPublicKey:
      return AgentsKeyFile(text.value());
    case NodeFile::kPSK:
      return AgentsPSKLine(text.value());
    default:
      return false;
  }
}

void BeginListOnOlderNode(const NodeFiles& files) {
  const std::string list = files.Path(NodeFile::kList);
  if (Present(list)) return;
  if (!Present(files.Path(NodeFile::kState)) && !Present(files.Path(NodeFile::kUUID))) return;
  std::vector<std::string> made;
  for (const FileEntry& entry : AllNodeFiles()) {
    // The lock and the list are this release's own.
    if (entry.file == NodeFile::kLock || entry.file == NodeFile::kList) continue;
    if (Present(files.Path(entry.file)) && HoldsTheAgentsForm(files, entry.file))
      made.push_back(files.Path(entry.file));
  }
  if (auto err = NoteAllCreated(files.Dir(Place::kData), made)) {
    log::Warn("Created-files list not updated", {{"file", list}, {"error", err}});
    return;
  }
  log::Info("Created-files list begun", {{"file", list}, {"files", int64_t(made.size())}});
}

void MendListOfOlderRelease(const NodeFiles& files) {
  auto listed = files.Listed();
  if (!listed.ok() || listed.value().empty()) return;
  const std::vector<std::string>& all = listed.value();
  auto on_list = [&all](const std::string& path) {
    return std::find(all.begin(), all.end(), path) != all.end();
  };
  if (on_list(files.Path(NodeFile::kLastReport))) return;
  std::vector<std::string> own;
  for (NodeFile key : {NodeFile::kPrivateKey, NodeFile::kPublicKey}) {
    const std::string path = files.Path(key);
    // A listed key that is missing stays listed: without the Present test its failed read would
    // pass for a foreign form.
    if (on_list(path) && Present(path) && !HoldsTheAgentsForm(files, key)) own.push_back(path);
  }
  if (own.empty()) return;
  if (auto err = DropCreated(files.Dir(Place::kData), own)) {
    log::Warn("Created-files list not updated", {{"file", files.Path(NodeFile::kList)}, {"error", err}});
    return;
  }
  for (const std::string& path : own)
    log::Info("Own key file left off the created-files list", {{"file", path}});
}

}  // namespace agent
