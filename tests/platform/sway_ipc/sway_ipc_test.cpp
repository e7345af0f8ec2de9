// sway's IPC: the framing against a socket of the test's own that answers as sway does (or
// doesn't), and the readers of a command's answer and of the window tree.
#include "platform/sway_ipc/sway_ipc.h"

#include "tests/support/test_env.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>

namespace qm::platform_sway {
namespace {

using namespace std::chrono_literals;

// A listening socket in a folder of the test's own; each connection gets `serve`'s answer to
// what it read (the whole message as sent).
class FakeSway {
public:
    // The socket is bound and listening before the thread starts, so a client can connect as soon
    // as the constructor returns.
    explicit FakeSway(std::function<std::string(const std::string&)> serve) : serve_(std::move(serve)) {
        path_ = dir_.file("sway.sock");
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path_.c_str());
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, 4);
        thread_ = std::thread([this] {
            // A single connection is accepted, so each ask() in a test needs a FakeSway of its
            // own.
            const int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0) return;
            // The head is 14 bytes: 6 of magic, 4 of payload length, 4 of message type.
            std::string got(14, '\0');
            std::size_t have = 0;
            // A stream socket may hand over the head in pieces, so reading goes on until it is
            // complete or the client is gone.
            while (have < 14) {
                const auto n = ::read(client, got.data() + have, 14 - have);
                if (n <= 0) break;
                have += std::size_t(n);
            }
            std::uint32_t length = 0;
            // The length stands at offset 6, right after the magic, in the machine's own byte
            // order; memcpy reads it without needing alignment.
            std::memcpy(&length, got.data() + 6, 4);
            std::string payload(length, '\0');
            for (std::size_t done = 0; done < length;) {
                const auto n = ::read(client, payload.data() + done, length - done);
                if (n <= 0) break;
                done += std::size_t(n);
            }
            // Stored before the answer goes out, so a test finds it filled once ask() has returned
            // that answer.
            received = got + payload;
            const auto answer = serve_(received);
            ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
            // Holds the connection open past the 200 ms deadline used below, so a client left
            // waiting meets its deadline and not a closed socket.
            std::this_thread::sleep_for(300ms);
            ::close(client);
        });
    }
    ~FakeSway() {
        ::shutdown(fd_, SHUT_RDWR);
        // The shutdown above wakes an accept() that no client ever reached, without which join()
        // would wait forever. The descriptor is closed only after the thread has finished with it.
        thread_.join();
        ::close(fd_);
    }
    const std::string& path() const { return path_; }
    std::string received;

private:
    test::TempDir dir_;
    std::string path_;
    int fd_ = -1;
    std::function<std::string(const std::string&)> serve_;
    std::thread thread_;
};

// Builds a whole message as it goes over the socket: "workspace next" has 14 bytes, so its message
// has 6 + 4 + 4 + 14 = 28. A test can pass another magic to get a frame that must be refused.
std::string framed(std::uint32_t type, const std::string& payload, std::string magic = "i3-ipc") {
    const auto length = std::uint32_t(payload.size());
    magic.append(reinterpret_cast<const char*>(&length), 4);
    magic.append(reinterpret_cast<const char*>(&type), 4);
    return magic + payload;
}

TEST(SwayIpc, AQuestionGoesFramedAndItsAnswerComesBackWhole) {
    // The spaces keep the JSON valid and bring the payload to 100,018 bytes, more than one read is
    // likely to return, so ask() has to go on reading until it has the announced length.
    const std::string answer = "[{\"success\":true}]" + std::string(100'000, ' ');
    FakeSway sway([&](const std::string&) { return framed(runCommand, answer); });
    std::string problem;
    const auto got = ask(sway.path(), runCommand, "workspace next", std::chrono::steady_clock::now() + 5s, &problem);
    ASSERT_TRUE(got) << problem;
    EXPECT_EQ(*got, answer);
    EXPECT_EQ(sway.received, framed(runCommand, "workspace next"));
}

TEST(SwayIpc, WhatIsNotSwaysAnswerIsNone) {
    struct Case {
        const char* what;
        std::function<std::string(const std::string&)> serve;
        const char* problem;
    };
    // The frame cut to 20 bytes has its full head but 6 of the 18 payload bytes it announces.
    const Case cases[] = {
        {"another framing", [](const std::string&) { return framed(0, "[]", "i4-ipc"); }, "sway did not answer on its socket"},
        {"cut short", [](const std::string&) { return framed(0, "[{\"success\":true}]").substr(0, 20); },
         "sway did not answer on its socket"},
        {"past the longest answer",
         [](const std::string&) {
             // Only a head is sent, announcing one byte more than the limit, so the refusal has to
             // come from the length and not from reading the payload.
             std::string head = "i3-ipc";
             const std::uint32_t length = std::uint32_t(maxAnswer + 1), type = 0;
             head.append(reinterpret_cast<const char*>(&length), 4);
             head.append(reinterpret_cast<const char*>(&type), 4);
             return head;
         },
         "sway's answer is too long"},
        {"nothing before the deadline", [](const std::string&) { return std::string(); },
         "sway did not answer on its socket"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeSway sway(c.serve);
        std::string problem;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(ask(sway.path(), getTree, "", start + 200ms, &problem));
        EXPECT_EQ(problem, c.problem);
        // Well above the 200 ms deadline to allow for a slow machine, yet low enough to catch an
        // ask() that ignores it.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    }
    std::string problem;
    EXPECT_FALSE(ask("/nonexistent/sway.sock", getTree, "", std::chrono::steady_clock::now() + 1s, &problem));
    EXPECT_EQ(problem, "sway's socket could not be reached");
}

TEST(SwayIpc, ACommandsAnswerSaysTheFirstRefusal) {
    // No value means that nothing was refused. Entries that are not objects are skipped, a
    // "success" other than true counts as a refusal, and an "error" that is not a string gives no
    // reason.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {R"([{"success":true}])", std::nullopt},
        {R"([{"success":true},{"success":true}])", std::nullopt},
        {R"([{"success":true},{"success":false,"error":"No matching node"}])", "No matching node"},
        {R"([{"success":false}])", "no reason given"},
        {R"([{"success":"yes","error":7}])", "no reason given"},
        {R"([7, {"success":true}])", std::nullopt},
        {R"({"success":true})", "not an answer"},
        {"[{", "not an answer"},
        {"", "not an answer"},
    };
    for (const auto& [answer, refusal] : cases) EXPECT_EQ(commandRefusal(answer), refusal) << answer;
}

TEST(SwayIpc, TheFocusedWindowsProcessIsFoundAnywhereInTheTree) {
    // A match needs both the focus and a numeric pid, and children count only when they come as a
    // list. Floating windows hang under a key of their own, floating_nodes.
    const std::pair<std::string, std::optional<long>> cases[] = {
        {R"({"nodes":[{"nodes":[{"focused":false,"pid":10},{"focused":true,"pid":11}]}]})", 11},
        {R"({"nodes":[{"focused":false,"pid":10}],"floating_nodes":[{"focused":true,"pid":12}]})", 12},
        {R"({"focused":true,"nodes":[]})", std::nullopt},  // a workspace focused, no window
        {R"({"focused":true,"pid":"13"})", std::nullopt},
        {R"({"nodes":{"focused":true,"pid":14}})", std::nullopt},
        {"[1,2", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [tree, pid] : cases) EXPECT_EQ(focusedProcess(tree), pid) << tree;
    // A tree far deeper than any desktop's is walked without running out of stack.
    std::string deep;
    // Each round opens an object and a list, so the text is nested about 40,000 levels deep; both
    // the parsing and the search for the focused window have to cope with that.
    for (int i = 0; i < 20'000; ++i) deep += R"({"nodes":[)";
    deep += R"({"focused":true,"pid":15})";
    for (int i = 0; i < 20'000; ++i) deep += "]}";
    EXPECT_EQ(focusedProcess(deep), 15);
}

}  // namespace
}  // namespace qm::platform_sway
