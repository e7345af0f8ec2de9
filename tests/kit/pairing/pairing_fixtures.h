// Helpers shared by the pairing tests: byte and text conversions, temporary files, and running
// an outside checker (python3 with the cryptography package, basenc, openssl).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/test_env.h"

namespace qm::pairing::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }
inline std::string textOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

inline std::string hexOf(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// A folder of its own under the test's temporary directory, removed afterwards.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qm-pairing-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path write(const std::string& name, std::string_view content) const {
        const auto file = path_ / name;
        std::ofstream(file, std::ios::binary) << content;
        return file;
    }

private:
    std::filesystem::path path_;
};

// Empty when python3 can import the cryptography package; otherwise why not.
inline std::string pythonCryptographyMissing() {
    if (!qm::test::find_program("python3")) return "python3 is not installed";
    const auto probe = qm::test::run({"python3", "-c", "import cryptography.hazmat.primitives.asymmetric.ed25519"});
    if (probe.exit_status != 0) return "python3-cryptography is not installed";
    return {};
}

// Runs a python program with arguments; its standard output, trimmed of the final line break.
inline std::string runPython(const TempFolder& folder, std::string_view program, const std::vector<std::string>& args) {
    const auto script = folder.write("check.py", program);
    std::vector<std::string> argv{"python3", script.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto result = qm::test::run(argv, std::chrono::seconds(120));
    EXPECT_EQ(result.exit_status, 0) << result.output;
    while (!result.output.empty() && result.output.back() == '\n') result.output.pop_back();
    return result.output;
}

}  // namespace qm::pairing::testing
