/*
 * Keeps a text file of paths, one per line, that CreatedFiles reads and NoteCreated extends by
 * rewriting it whole. The two share the line feed as separator.
 */
#include "system/manifest.h"

#include <cerrno>

#include "common/fs.h"
#include "system/files.h"

namespace agent {

common::Result<std::vector<std::string>> CreatedFiles(const std::string& data_dir) {
  const std::string path = JoinPath(data_dir, kManifestName);
  auto exists = CheckFileExist(path);
  if (exists.err()) return exists.err();
  std::vector<std::string> listed;
  if (!exists.value()) return listed;
  auto content = common::ReadFile(path, common::Links::kRefuse);
  if (content.err()) return content.err();
  const std::string& text = content.value();
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    // Blank lines are skipped: "a\n\nb" gives a and b, and a last line needs no line feed.
    if (end > at) listed.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return listed;
}

common::Error NoteCreated(const std::string& data_dir, const std::string& path) {
  // A line feed inside a path would be read back as two paths, and an empty path would be skipped.
  if (path.empty() || path.find('\n') != std::string::npos)
    return common::Error("cannot list \"" + path + "\" in " + JoinPath(data_dir, kManifestName));
  auto listed = CreatedFiles(data_dir);
  if (listed.err()) return listed.err();
  std::string text;
  for (const std::string& p : listed.value()) {
    if (p == path) return common::Error();
    text += p + "\n";
  }
  text += path + "\n";
  return common::ReplaceFile(JoinPath(data_dir, kManifestName), text, 0600);
}

}  // namespace agent
