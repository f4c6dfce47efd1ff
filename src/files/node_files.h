#pragma once
// The one owner of the node's files: the identity, the record, the keys, the tunnel's and the
// player's files, the lock and the list of what the agent made (files/node_files.def names them
// all). Every read and write of those files goes through a NodeFiles, and every write lists its
// file before it writes it: a purge then deletes exactly what the agent made, whatever failed on
// the way. The agent holds one, in its records; the directories it serves change only with the
// node lock (Take at the start, Follow at a reload), so nothing of a node that another agent
// holds is ever read or written.
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/fs.h"
#include "config/config.h"
#include "config/constants.h"
#include "files/node_file.h"
#include "files/node_lock.h"

namespace agent {

// Where the node's files lie: the configured directories and the player's fixed one, and the
// operator's settings directory, whose flags are only ever looked at.
struct NodeDirs {
  std::string data, wg, stunnel, player, settings;
  static NodeDirs Of(const ConfigAgent& cfg, const Constants& fixed);
  const std::string& Of(Place place) const;
};

// A program's output for one of the node's files (convert's image): a fresh directory beside the
// file, the agent's own and owner-only, so that no link planted beside the file can steer the
// write. The program writes path(); Install puts it in the file's place. The directory goes with
// the object, and whatever is left in it.
class ProgramOutput {
 public:
  ProgramOutput() = default;
  ~ProgramOutput();
  ProgramOutput(ProgramOutput&& o) noexcept;
  ProgramOutput& operator=(ProgramOutput&& o) noexcept;
  ProgramOutput(const ProgramOutput&) = delete;
  ProgramOutput& operator=(const ProgramOutput&) = delete;

  // Where the program writes.
  const std::string& path() const { return made_; }
  // The program's file in the node file's place, in one step: a regular file that is not empty,
  // given the file's mode, on disk before the name changes. made_nothing: the failure's words
  // when the program left no such file ("convert made no image").
  [[nodiscard]] common::Error Install(const std::string& made_nothing);

 private:
  friend class NodeFiles;
  void Remove();
  std::string dir_, made_, target_;
  mode_t mode_ = 0;
};

class NodeFiles {
 public:
  // Serves no directory yet: the agent's until its start takes the node lock.
  NodeFiles() = default;
  // The node's files where cfg puts them, without the node lock: for code that works beside an
  // agent's lock or without one (the tests, the tools). The agent's own come from Take.
  NodeFiles(const ConfigAgent& cfg, const Constants& fixed);
  NodeFiles(NodeFiles&&) = default;
  NodeFiles& operator=(NodeFiles&&) = default;

  // ---- The node lock: one agent per node.
  // Takes the lock in cfg's data directory. Held, or not to be taken at all (kFailed: a
  // read-only file system, where no other agent can hold it either), the files are cfg's from
  // then on; found busy, they stay as they were. A new lock file is listed before it is made;
  // on a node that a release without the list set up, the list is begun first with what that
  // release made (BeginListOnOlderNode). Held, a list the release before kept loses an
  // operator's own key files (MendListOfOlderRelease).
  LockAttempt Take(const ConfigAgent& cfg, const Constants& fixed);
  // Whether Take would find the lock held, making and writing nothing.
  static LockAttempt Look(const ConfigAgent& cfg);
  // The lock's file for cfg.
  static std::string LockPath(const ConfigAgent& cfg);
  // For a reload that takes `next`: the files follow it. A data directory it moves is taken only
  // with its lock (Take there; the lock held here goes once the new one is held). Returns Take's
  // outcome in the new place: kBusy changes nothing, and nothing of that node is read; kFailed
  // follows without a lock, as a start would run; kHeld with an unchanged place moves nothing.
  struct Followed {
    LockAttempt attempt;
    // The lock moved to the new place; `from` is the one given up (empty when none was held).
    bool moved = false;
    std::string from;
  };
  Followed Follow(const ConfigAgent& next, const Constants& fixed);
  bool lock_held() const { return lock_.held(); }
  // The lock's file held; empty when none is.
  const std::string& lock_path() const { return lock_.path(); }

  // ---- Where they lie.
  std::string Path(NodeFile file) const;
  const std::string& Dir(Place place) const { return dirs_.Of(place); }
  const NodeDirs& dirs() const { return dirs_; }

  // ---- Reading. None of these writes anything.
  // stat(2) following links: true when it exists; ENOENT is false without error.
  [[nodiscard]] common::Result<bool> Exists(NodeFile file) const;
  // The whole content of a regular file, at most kNodeFileMaxBytes: a pipe, a device or a file
  // past the bound in its place is an error, so nothing can block or flood the agent. `denied`,
  // when given, tells a file there that the agent may not open (EACCES, EPERM).
  [[nodiscard]] common::Result<std::string> Read(NodeFile file, common::Links links = common::Links::kFollow,
                                                 bool* denied = nullptr) const;
  // The first `size` bytes of a regular file, or fewer when it is shorter.
  [[nodiscard]] common::Result<std::string> Head(NodeFile file, size_t size) const;
  // Read, trimmed of white space at both ends (the one-value files).
  [[nodiscard]] common::Result<std::string> ReadValue(NodeFile file) const;
  // Whether the operator's flag named after the file is in the settings directory (it says:
  // load the value from its file rather than make a new one). ERROR "Flag error" when it cannot
  // be told.
  [[nodiscard]] common::Result<bool> Flag(NodeFile file) const;

  // ---- Writing. Each lists the file first, as made by the agent; a list that cannot be kept is
  // told (WARN "Created-files list not updated") and the file is written all the same.
  // When Write tells a list it could not keep: at once, or only beside a file it did write (a
  // failed write is then the caller's one line).
  enum class UnlistedTold { kAlways, kWithTheFile };
  // Replaces the file atomically by bytes, made with the table's mode less the umask.
  [[nodiscard]] common::Error Write(NodeFile file, std::string_view bytes,
                                    UnlistedTold told = UnlistedTold::kAlways) const;
  // The file's replacement under way, made with the table's mode, for a writer that gives it an
  // owner before it commits (psk.txt, stunnel4's).
  [[nodiscard]] common::Result<common::PendingFile> Begin(NodeFile file) const;
  // The compare-then-replace update of a rendered file (UpdateRenderedFile): listed before the
  // first of the rendering and the file is written; nothing is listed when both hold text.
  [[nodiscard]] common::Result<bool> Update(NodeFile file, const std::string& text,
                                            const std::string& config) const;
  // A place for a program to write the file (ProgramOutput); listed first. The failure to make
  // it is the error.
  [[nodiscard]] common::Result<ProgramOutput> ForProgram(NodeFile file) const;
  // Removes what killed programs left beside the file: their directories, with the files in
  // them (nothing is followed; one holding a directory stays).
  void ClearProgramLeftovers(NodeFile file) const;

  // ---- Rewriting a file that is there, whoever made it: not listed, so that an operator's file
  // stays theirs for a purge.
  // A secret file others may read (left so by an older run or an operator) is written again
  // owner-only, the value and a line feed, through a fresh file, never by chmod through a link
  // (NarrowSecretFile); ERROR "Can't restore file" when that fails.
  void KeepPrivate(NodeFile file, const std::string& value) const;
  // Replaces the file atomically by bytes, made with the table's mode less the umask.
  [[nodiscard]] common::Error Rewrite(NodeFile file, std::string_view bytes) const;

  // ---- The list of the files the agent made.
  [[nodiscard]] common::Result<std::vector<std::string>> Listed() const;

 private:
  // Lists the file as made; WARN "Created-files list not updated" when the list cannot be kept.
  void List(NodeFile file) const;
  void TellNotListed(NodeFile file, const common::Error& err) const;

  NodeDirs dirs_;
  NodeLock lock_;
};

}  // namespace agent
