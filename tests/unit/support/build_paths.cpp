/*
 * Gives the build's path macros one home as plain constants.
 */
#include "support/build_paths.h"

namespace testsupport {

const char* const kAgentBinary = AGENT_BINARY;
const char* const kSourceDir = SOURCE_DIR;
const char* const kToolsDir = TOOLS_DIR;

}  // namespace testsupport
