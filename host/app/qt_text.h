// Text from the host's models for Qt widgets.
#pragma once

#include <QString>

#include <string>

namespace qm::host::app {

inline QString text(const std::string& utf8) { return QString::fromStdString(utf8); }

}  // namespace qm::host::app
