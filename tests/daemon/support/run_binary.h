// Runs the built quillmered with arguments and keeps its standard output, standard error and
// exit status apart, for tests that check exact texts; and the small file helpers the daemon's
// tests share.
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

// A whole file's bytes ("" when it cannot be read).
std::string slurp(const std::string& path);
void write_file(const std::string& path, const std::string& text);
// Sets a file's times a minute back, so a change made now counts as newer.
void make_old(const std::string& path);

}  // namespace quillmered::test
