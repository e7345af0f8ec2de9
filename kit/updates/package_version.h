// Package versions as Debian orders them ("[epoch:]upstream[-revision]", "~" before anything,
// letters before other signs), so the updater offers only a newer package than the one running.
// Plain functions; any thread.
#pragma once

#include <string_view>

namespace qm::updates {

// Whether the text is a version a package may carry: an optional numeric epoch and ':', an
// upstream part that starts with a digit, an optional '-' and revision; letters, digits and
// ". + ~" only (and '-' inside the upstream part when a revision follows).
bool validPackageVersion(std::string_view version);

// Negative, zero or positive as `a` is older than, the same as or newer than `b`. Both must be
// valid package versions.
int comparePackageVersions(std::string_view a, std::string_view b);

}  // namespace qm::updates
