#pragma once
// Where this build's programs and its source tree are. Kept out of the compile commands of the
// tests themselves, so that their objects do not depend on where the tree was checked out.

namespace testsupport {

extern const char* const kAgentBinary;  // the agent built here
extern const char* const kSourceDir;    // the source tree
extern const char* const kToolsDir;     // the tools' build folder (devserver, test-service-manager)

}  // namespace testsupport
