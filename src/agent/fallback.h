#pragma once
// Where requests go when the server moves the node to an address that never answers.
//
// The server moves a node by naming another address in its record or in the registration
// answer, and the node follows. An address named so that has not served the node (an answer that
// does a request's work: the code it expects, a body that reads) for fallback_after, with at least
// fallback_exchanges exchanges tried, is left for the last address that served it:
// the node reports there again, and that server decides anew (it may well name the same address
// again). The state file keeps the named address meanwhile, so that a restart tries it again,
// and when the address fallen back to is silent just as long, requests go back to the named one:
// a server that is not up yet is reached once it is.
#include <chrono>
#include <string>

#include "common/error.h"
#include "config/constants.h"
#include "files/node_files.h"

namespace agent {

class ServerFallback {
 public:
  using Clock = std::chrono::steady_clock;

  // At start. in_use: the address the node record holds; answered: the last one that served the
  // node (from its file; empty when none is known); chosen: the operator's address (the
  // configured one before registration), which is never left.
  void Begin(const std::string& in_use, const std::string& answered, bool chosen, Clock::time_point now);
  // After a re-read of the files: when they still say what this run knows, requests keep going
  // where they went; otherwise as Begin. Returns the address requests go to.
  const std::string& Resume(const std::string& in_use, const std::string& answered, bool chosen,
                            Clock::time_point now);

  // An exchange with `address` ran; served: it answered as the node's server. Any other answer
  // counts as none. True when the address has just become the last one that served, for its file.
  bool Exchanged(const std::string& address, bool served, Clock::time_point now);
  // The server named `address` for the node (its record, the registration answer); nothing for
  // an empty one. A different address is a move: requests go there from now on.
  void Named(const std::string& address, Clock::time_point now);

  // The address the next request goes to instead of the one in use, once that one has had its
  // time; empty while it stays.
  std::string Due(const Constants& fixed, Clock::time_point now) const;
  // Requests go to Due's address from now on.
  void Switch(const Constants& fixed, Clock::time_point now);

  const std::string& in_use() const { return in_use_; }
  const std::string& answered() const { return answered_; }
  // The address the state file keeps for a node record that holds `api`: the named one while
  // requests go elsewhere.
  const std::string& Kept(const std::string& api) const;

 private:
  std::string in_use_;
  std::string named_;
  std::string answered_;
  // The address in use has not answered since it came into use, and may be left.
  bool on_trial_ = false;
  Clock::time_point since_{};
  int tried_ = 0;
};

// The last address that served the node, from its file in the data directory (one line): empty
// when there is none, or when what the file holds is no server address (WARN "Stored value
// refused").
std::string AnsweredServerLoad(const NodeFiles& files);
// Replaces the file atomically by the address and a line feed (0600), listed as made. Logs its
// failure.
common::Error AnsweredServerStore(const NodeFiles& files, const std::string& address);

// Why a stored value is not a server address as the server calls take it; empty when it is (the
// empty value included).
std::string ServerAddressFault(const std::string& api);

}  // namespace agent
