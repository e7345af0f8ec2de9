// The version of this build as the packages carry it and every program's --version prints it:
// "X.Y.Z" at a release, "X.Y.Z+gitYYYYMMDD.N.gHASH" after one (scripts/version), a Debian package
// version either way. Defined in the one file the build writes again when the commit changes, so a
// new commit recompiles that file alone and relinks the programs. Any thread.
#pragma once

namespace qm::constants {

const char* build_version();

}  // namespace qm::constants
