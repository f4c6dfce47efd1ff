#pragma once
// Built-in configuration templates and the compare-then-replace file update.
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "files/node_files.h"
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
// Renders tpl into one of the node's rendered files: the files' Update replaces its rendering
// (the name and ".tmp"), then the file, each only when its bytes differ (or, for the WireGuard
// file, when it is not owner-only), and lists the file before either is first written; a purge
// takes the rendering with it. True when the file was replaced.
common::Result<bool> UpdateConfig(const model::Node& node, const NodeFiles& files, NodeFile file,
                                  const std::string& tpl);
// The same update at any path, listed nowhere: nobody's file (tests, tools).
common::Result<bool> UpdateConfig(const model::Node& node, const std::string& path, const std::string& tpl);

}  // namespace agent
