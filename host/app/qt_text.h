// Text from the host's models for Qt widgets, in the Linux words of the host's windows, and the
// names in it as given.
#pragma once

#include "host/wording/linux_words.h"

#include <QString>

#include <string>

namespace qm::host::app {

inline QString text(const std::string& utf8) { return QString::fromStdString(wording::linuxWords(utf8)); }

// A name a person or a peer gave (a device's, a computer's, a file's, a user's), shown as given.
inline QString given(const std::string& name) { return QString::fromStdString(wording::givenName(name)); }

}  // namespace qm::host::app
