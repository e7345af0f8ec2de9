// The host log: the one function every part of the host writes diagnostics through. Each
// message goes to standard output after "[quillmere-host] " (flushed at once, on the calling
// thread) and to the host log file. Messages begin with a lower-case area and a colon
// ("network: ", "grants: ") or with a device's name. Any thread.
#pragma once

#include <string_view>

namespace qm::host {

class LogFile;

void hostLog(std::string_view message);

// The process's log file, at LogFile::defaultPath() as it was at first use (its folder is
// created then); null when there is no home to put it in.
LogFile* hostLogFile();

}  // namespace qm::host
