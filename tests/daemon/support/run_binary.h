// Runs the built quillmered with arguments and keeps its standard output, standard error and
// exit status apart, for tests that check exact texts; and the small file helpers the daemon's
// tests share.
#pragma once

#include <chrono>
#include <string>
#include <thread>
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

// What the code under test writes to standard error while this lives (the descriptor 2 is
// pointed at a file and put back when dropped).
class Stderr {
public:
    Stderr();
    ~Stderr();
    Stderr(const Stderr&) = delete;
    Stderr& operator=(const Stderr&) = delete;
    std::string text() const;

private:
    std::string path_;
    int saved_ = -1;
};

// The daemon's log lines with the UTC time each begins with ("2026-12-29 19:40:00Z ") taken
// off; a line that doesn't begin with one is kept behind "<no time> ", so it shows in a
// comparison.
std::string without_times(const std::string& text);

// Polls `done` every 100 ms until it holds or `limit` has passed; whether it held.
template <class F>
bool within(std::chrono::milliseconds limit, F&& done) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
}

}  // namespace quillmered::test
