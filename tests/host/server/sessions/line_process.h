// A child program the test talks to in lines: it writes lines to the child's standard input and
// reads the child's standard output (and error) line by line with a time limit, keeping every
// line read as a transcript. Killed and reaped when destroyed. Used from the test's thread.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace qm::test {

class LineProcess {
public:
    explicit LineProcess(const std::vector<std::string>& argv);
    ~LineProcess();
    LineProcess(const LineProcess&) = delete;
    LineProcess& operator=(const LineProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    void writeLine(const std::string& line);
    // The next line, or nothing when the limit passed or the child closed its output.
    std::optional<std::string> readLine(std::chrono::milliseconds limit);
    // Reads until a line for which `match` holds; that line, or nothing.
    std::optional<std::string> waitFor(const std::function<bool(const std::string&)>& match,
                                       std::chrono::milliseconds limit = std::chrono::seconds(10));
    std::optional<std::string> waitForText(const std::string& part,
                                           std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Whether a line holding `part` was read already or comes within `limit` (waitForText only
    // looks at lines still to come).
    bool said(const std::string& part, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Closes its standard input and waits for the exit; the exit status (-1 when killed).
    int finish(std::chrono::milliseconds limit = std::chrono::seconds(5));
    const std::vector<std::string>& transcript() const { return transcript_; }
    std::string transcriptText() const;

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buffer_;
    std::vector<std::string> transcript_;
};

}  // namespace qm::test
