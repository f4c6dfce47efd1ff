#pragma once
// Built-in configuration templates and the compare-then-replace file update.
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "model/node.h"

namespace agent {

class Template {
 public:
  virtual ~Template() = default;
  virtual const std::string& Name() const = 0;
  // The exact bytes for this record; an error when a value holds CR, LF or NUL.
  virtual common::Result<std::string> Render(const model::Node& node) const = 0;
};

// "wgconf", "stunnel" or "vistrel"; any other name gives no template and no error.
common::Result<std::unique_ptr<Template>> GetTemplate(const std::string& name);
// Renders tpl and replaces path + ".tmp", then path, each only when its bytes differ (or, for the
// WireGuard file, when it is not owner-only). True when path was replaced. With listed_in (the
// data directory), path goes into the list of the agent's files before either is first written;
// a purge takes the rendering with it. Without, the files are nobody's to list (tests, tools).
common::Result<bool> UpdateConfig(const model::Node& node, const std::string& path, const std::string& tpl,
                                  const std::optional<std::string>& listed_in = std::nullopt);

}  // namespace agent
