#include "agent/fallback.h"

#include "log/log.h"
#include "model/server_data.h"
#include "server/exchange.h"

namespace agent {

void ServerFallback::Begin(const std::string& in_use, const std::string& answered, bool chosen,
                           Clock::time_point now) {
  in_use_ = in_use;
  named_ = in_use;
  answered_ = answered;
  // An address never seen answering, other than the last one that did, came from the server
  // (the operator's own is written to both files).
  on_trial_ = !chosen && !in_use.empty() && in_use != answered;
  since_ = now;
  tried_ = 0;
}

const std::string& ServerFallback::Resume(const std::string& in_use, const std::string& answered, bool chosen,
                                          Clock::time_point now) {
  if (chosen || named_.empty() || in_use != named_ || answered != answered_)
    Begin(in_use, answered, chosen, now);
  return in_use_;
}

bool ServerFallback::Exchanged(const std::string& address, bool served, Clock::time_point now) {
  // An address this run did not put in use (none yet, say) is taken as it is and never left.
  if (address != in_use_) Begin(address, answered_, true, now);
  if (!served) {
    if (on_trial_) ++tried_;
    return false;
  }
  on_trial_ = false;
  if (address == answered_) return false;
  answered_ = address;
  return true;
}

void ServerFallback::Named(const std::string& address, Clock::time_point now) {
  if (address.empty()) return;
  named_ = address;
  if (address == in_use_) return;
  in_use_ = address;
  on_trial_ = address != answered_;
  since_ = now;
  tried_ = 0;
}

std::string ServerFallback::Due(const Constants& fixed, Clock::time_point now) const {
  if (!on_trial_ || tried_ < fixed.fallback_exchanges || now - since_ < fixed.fallback_after) return "";
  // Away from the named address to the last one that answered; from there (silent too) back.
  const std::string& to = in_use_ == named_ ? answered_ : named_;
  return to == in_use_ ? "" : to;
}

void ServerFallback::Switch(const Constants& fixed, Clock::time_point now) {
  std::string to = Due(fixed, now);
  if (to.empty()) return;
  in_use_ = std::move(to);
  // The address gone to must answer in its turn, or requests come back.
  on_trial_ = true;
  since_ = now;
  tried_ = 0;
}

const std::string& ServerFallback::Kept(const std::string& api) const {
  return api == in_use_ && !named_.empty() ? named_ : api;
}

std::string ServerAddressFault(const std::string& api) {
  if (std::string why = model::CheckValue(model::FieldKind::ServerAddress, api); !why.empty()) return why;
  if (!api.empty() && !http::ValidServerAddress(api)) return "not a host or host:port the requests can use";
  return "";
}

std::string AnsweredServerLoad(const NodeFiles& files) {
  const std::string path = files.Path(NodeFile::kAnsweredServer);
  auto exists = files.Exists(NodeFile::kAnsweredServer);
  if (exists.err() || !exists.value()) return "";
  auto held = files.ReadValue(NodeFile::kAnsweredServer);
  if (held.err()) return "";
  if (std::string why = ServerAddressFault(held.value()); !why.empty()) {
    log::Warn("Stored value refused", {{"file", path}, {"error", why}});
    return "";
  }
  return held.value();
}

common::Error AnsweredServerStore(const NodeFiles& files, const std::string& address) {
  common::Error err =
      files.Write(NodeFile::kAnsweredServer, address + "\n", NodeFiles::UnlistedTold::kWithTheFile);
  if (err)
    log::Error("Can't store answered server",
               {{"file", files.Path(NodeFile::kAnsweredServer)}, {"error", err}});
  return err;
}

}  // namespace agent
