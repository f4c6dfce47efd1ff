// Placeholder until this concern is built.
#include "agent/screen.h"

namespace agent {

common::Result<model::Resolution> ScreenResolutionGet() { return {model::Resolution{}, common::Error("not implemented")}; }
common::Error IDGenerate() { return common::Error("not implemented"); }
common::Error IDShow() { return common::Error("not implemented"); }
common::Result<bool> IDExists() { return {false, common::Error("not implemented")}; }

}  // namespace agent
