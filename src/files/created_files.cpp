/*
 * Keeps the list as plain text and changes it by reading it whole, editing it in memory and
 * replacing the file. Both ways of changing it start from CreatedFiles, so a list that cannot be
 * read stops the change instead of being overwritten by a shorter one. Reading and replacing are
 * separate steps, so changes to one list must come one after another.
 */
#include "files/created_files.h"

#include <algorithm>

#include "common/fs.h"
#include "files/node_file.h"
#include "system/files.h"

namespace agent {
namespace {

std::string ListPath(const std::string& data_dir) { return JoinPath(data_dir, NameOf(NodeFile::kList)); }

}  // namespace

common::Result<std::vector<std::string>> CreatedFiles(const std::string& data_dir) {
  const std::string path = ListPath(data_dir);
  auto exists = CheckFileExist(path);
  if (exists.err()) return exists.err();
  std::vector<std::string> listed;
  if (!exists.value()) return listed;
  auto content = common::ReadFile(path, common::Links::kRefuse);
  if (content.err()) return content.err();
  const std::string& text = content.value();
  // Empty lines are skipped and the last line feed may be missing: "a\n\nb" gives "a" and "b".
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (end > at) listed.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return listed;
}

common::Error NoteCreated(const std::string& data_dir, const std::string& path) {
  return NoteAllCreated(data_dir, {path});
}

common::Error NoteAllCreated(const std::string& data_dir, const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    // Checked for the whole batch before anything is read or written. A line feed would come back
    // as two paths, and an empty path would be skipped on reading.
    if (path.empty() || path.find('\n') != std::string::npos)
      return common::Error("cannot list \"" + path + "\" in " + ListPath(data_dir));
  }
  auto listed = CreatedFiles(data_dir);
  if (listed.err()) return listed.err();
  std::vector<std::string> all = std::move(listed).value();
  const size_t before = all.size();
  for (const std::string& path : paths) {
    // Searches what was just added too, so a path given twice is listed once.
    if (std::find(all.begin(), all.end(), path) == all.end()) all.push_back(path);
  }
  // Paths are only appended here, so an equal count means an unchanged list.
  if (all.size() == before) return common::Error();
  std::string text;
  for (const std::string& p : all) text += p + "\n";
  return common::ReplaceFile(ListPath(data_dir), text, EntryOf(NodeFile::kList).mode);
}

common::Error DropCreated(const std::string& data_dir, const std::vector<std::string>& paths) {
  auto listed = CreatedFiles(data_dir);
  if (listed.err()) return listed.err();
  std::vector<std::string> all = std::move(listed).value();
  const size_t before = all.size();
  std::erase_if(all, [&paths](const std::string& p) {
    return std::find(paths.begin(), paths.end(), p) != paths.end();
  });
  if (all.size() == before) return common::Error();
  std::string text;
  for (const std::string& p : all) text += p + "\n";
  return common::ReplaceFile(ListPath(data_dir), text, EntryOf(NodeFile::kList).mode);
}

}  // namespace agent
