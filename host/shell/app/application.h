// Quillmere Host as a program: one instance per user, the host server with its services on the
// Qt main thread, the tray icon and its popover, the hand-in of URLs from later launches and
// the file manager, and the quit and relaunch paths.
#pragma once

namespace qm::host::app {

// Runs the application until it quits; the process's exit status.
int runApplication(int argc, char** argv);

}  // namespace qm::host::app
