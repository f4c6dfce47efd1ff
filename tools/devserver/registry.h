#pragma once
// The development server's node records, approval and credentials, in memory (optionally kept
// in a state file).
#include <map>
#include <mutex>
#include <string>

#include "model/node.h"

namespace devserver {

struct Reply {
  int code = 200;
  std::string body;  // JSON
};

struct Settings {
  model::Node data;           // the server-owned values handed to every node
  std::string api;            // the address given out in registration answers
  int approve_after = 3;      // status polls before approval; 0 at once, negative only by request
  std::string state_file;     // empty: memory only
  bool save_at_exit = false;  // the state file is written by Flush only, not at every change
};

class Registry {
 public:
  explicit Registry(Settings s);

  void SetApi(const std::string& api) { settings_.api = api; }
  // Loads the state file when there is one; false when it exists but cannot be read.
  bool Load();

  // user and password come from the request's basic authentication.
  Reply Register(const std::string& uuid, const std::string& user, const std::string& password,
                 const std::string& body);
  Reply Report(const std::string& uuid, const std::string& user, const std::string& password,
               const std::string& body);
  Reply Fetch(const std::string& uuid, const std::string& user, const std::string& password);

  // Operator approval; false for an unknown node.
  bool Approve(const std::string& uuid);
  // Operator edit: reads a (partial) node record into the stored one; 404 for an unknown node,
  // 400 for an unreadable record. Credentials and identity cannot be changed this way.
  Reply Edit(const std::string& uuid, const std::string& body);
  // {"<uuid>": {"polls": n, "record": {...}}, ...}, tokens never included.
  std::string NodesJson();
  size_t Count();
  // Writes the state file now (when there is one).
  void Flush();

 private:
  struct Entry {
    std::string token_sha256;
    int polls = 0;
    model::Node record;  // Token always empty
  };

  // Checks the credentials; nullptr and the reply to send when they do not fit.
  Entry* Authorise(const std::string& uuid, const std::string& user, const std::string& password,
                   Reply& denied);
  model::Node NewRecord(const model::Node& reported);
  // Keeps a change in the state file, unless that waits for Flush. Called under mu_.
  void Save();
  void Write();

  Settings settings_;
  std::mutex mu_;
  std::map<std::string, Entry> nodes_;
  uint64_t next_id_ = 1;
};

// {"status":...,"message":...} plus extra members already written as JSON ("," separated).
std::string StatusJson(const std::string& status, const std::string& message, const std::string& extra = "");

}  // namespace devserver
