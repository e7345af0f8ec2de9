// The program's entry decision, before any application object exists: a first argument that
// begins with "--invite" (exactly, case-sensitive) goes to the command-line invite handler.
#pragma once

#include <optional>

namespace qm::host::app {

bool isInviteCommand(int argc, char** argv);
// The exit status of the command-line handler, or nothing when the application should run.
std::optional<int> runCommandLine(int argc, char** argv);

}  // namespace qm::host::app
