// The command line the update's privileged install step takes from the program (the person's
// side of pkexec): words split at NUL bytes. What it accepts names an absolute package path, a
// size within the largest package, a digest of 64 lower-case hexadecimal digits, a 64-byte
// signature and a key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/shell/update_install/update_install.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> words(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            words.emplace_back();
        } else {
            words.back().push_back(char(data[i]));
        }
    }
    std::string problem;
    const auto request = qm::host::update_install::readArguments(words, problem);
    if (!request) {
        check(!problem.empty());
        return 0;
    }
    check(request->package.is_absolute());
    check(request->release.size > 0 && request->release.size <= qm::updates::largestPackage);
    check(request->release.sha256.size() == 64 && request->release.packageSignature.size() == 64);
    return 0;
}
