// Runs a device's scripts on this computer: a shell command line (the user's login shell with
// -lc) or the other kind, with a time limit of the device's choosing, output from stdout and
// stderr interleaved and bounded, at most four at once per device. Each script runs in a session
// of its own, so the time limit and cancel reach everything it started: its session group gets
// SIGTERM, then SIGKILL 3 s later. Any thread; run blocks its caller until the script ends.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/wire/launcher_records.h"

namespace qm::host::scripts {

inline constexpr std::string_view tooManyScripts = "Too many scripts running.";
inline constexpr std::size_t maxScriptsPerDevice = 4;
inline constexpr std::size_t runningOutputBytes = 131072;

class ScriptRunner {
public:
    struct Result {
        std::optional<std::int32_t> exitCode;  // absent when it did not run or a signal ended it
        std::vector<std::uint8_t> output;
        bool truncated = false;
        std::optional<std::string> error;
    };
    struct Options {
        std::string shellPath;  // empty: the login shell, else /bin/sh
        std::string otherKindPath = "/usr/bin/osascript";
        double killGraceSeconds = 3.0;
    };

    ScriptRunner();
    explicit ScriptRunner(Options options);
    ~ScriptRunner();
    ScriptRunner(const ScriptRunner&) = delete;
    ScriptRunner& operator=(const ScriptRunner&) = delete;

    // Runs one script of `device` and returns once it has ended; never throws.
    Result run(files::ScriptKind kind, std::string_view source, double timeoutSeconds, std::string_view device);
    // Stops every running script of one device, or of all; returns at once.
    void cancel(std::string_view device);
    void cancelAll();

    // The limit actually applied: at least 1 s (also for NaN), at most 2^31 - 1 s.
    static double boundedTimeout(double seconds);

    struct Run;

private:
    std::string shellPath() const;

    Options options_;
    std::mutex lock_;
    std::map<std::string, std::map<std::uint64_t, std::shared_ptr<Run>>, std::less<>> running_;
    std::uint64_t nextRun_ = 0;
};

}  // namespace qm::host::scripts
