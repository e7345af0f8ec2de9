// Text from the host's models for Qt widgets, in the Linux words of the host's windows.
#pragma once

#include "host/wording/linux_words.h"

#include <QString>

#include <string>

namespace qm::host::app {

inline QString text(const std::string& utf8) { return QString::fromStdString(wording::linuxWords(utf8)); }

}  // namespace qm::host::app
