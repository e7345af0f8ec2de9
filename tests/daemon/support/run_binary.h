// Runs the built quillmered with arguments and keeps its standard output, standard error and
// exit status apart, for tests that check exact texts.
#pragma once

#include <string>
#include <vector>

namespace quillmered::test {

struct Outcome {
    std::string out;
    std::string err;
    int status = -1;
};

std::string binary_path();
Outcome run_quillmered(const std::vector<std::string>& args);

}  // namespace quillmered::test
