// Runs the built quillmered with text on standard input and extra environment settings, and a
// folder of its own for each run. Used from the test's thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace quillmered::test {

struct Run {
    std::string out, err;
    int status = -1;
    double seconds = 0;
};

// QUILLMERE_RELAY and QUILLMERE_RELAY_URL are cleared unless `env` sets them.
Run run_join(const std::vector<std::string>& args, const std::string& input,
             const std::vector<std::pair<std::string, std::string>>& env = {});

struct Folder {
    std::string path;
    Folder();
    ~Folder();
    std::string file(const std::string& name) const { return path + "/" + name; }
};

}  // namespace quillmered::test
