// Text from the host's models for Qt widgets, in the Linux words of the host's windows, and the
// names in it as given.
#pragma once

#include "host/wording/linux_words.h"

#include <QString>

#include <optional>
#include <string>

namespace qm::host::app {

inline QString text(const std::string& utf8) { return QString::fromStdString(wording::linuxWords(utf8)); }

// A name a person or a peer gave (a device's, a computer's, a file's, a user's), shown as given.
inline QString given(const std::string& name) { return QString::fromStdString(wording::givenName(name)); }

// A lookup of names by key whose names come back marked as given, for models that put them
// into sentences.
template <class Lookup>
auto givenNames(Lookup lookup) {
    return [lookup = std::move(lookup)](const std::string& key) -> std::optional<std::string> {
        if (auto name = lookup(key)) return wording::givenName(*name);
        return std::nullopt;
    };
}

}  // namespace qm::host::app
