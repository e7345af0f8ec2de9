// The Diffie-Hellman login through the client's set-up against a Python server on loopback
// (tests/kit/rfb/oracles/ard_fake_server.py), which decrypts what the client sent.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "kit/rfb/rfb_client.h"
#include "kit/rfb/tcp_byte_stream.h"
#include "tests/kit/rfb/test_hex.h"
#include "tests/support/test_env.h"
#include "tests/support/checkout_dirs.h"

namespace qm::rfb {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Polls up to 300 times at 50 ms, about 15 seconds, and gives up early once the child has exited.
// The file is looked for before the child is, so a result left by a finished child is still read.
// An empty string means that nothing came.
std::string waitForFile(const std::string& path, qm::test::ChildProcess& child) {
    for (int i = 0; i < 300; ++i) {
        if (std::filesystem::exists(path)) {
            std::ifstream in(path);
            return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        }
        if (!child.running()) break;
        std::this_thread::sleep_for(50ms);
    }
    return {};
}

// One Python server for a run of clients, one mode each.
class FakeServer {
public:
    // The script receives the port file, the directory for results and then the modes in the order
    // in which clients will connect.
    explicit FakeServer(const std::vector<std::string>& modes) {
        std::vector<std::string> argv = {"python3", qm::test::sourcePath("tests/kit/rfb/oracles/ard_fake_server.py"),
                                         dir_.file("port"), dir_.path()};
        argv.insert(argv.end(), modes.begin(), modes.end());
        child_ = qm::test::ChildProcess(argv, dir_.file("log"));
    }
    // Blocks until the server has written its port. Port 0 cannot be connected to, so it serves as
    // the mark for a server that did not start.
    std::uint16_t port() {
        const std::string text = waitForFile(dir_.file("port"), child_);
        return text.empty() ? 0 : static_cast<std::uint16_t>(std::stoi(text));
    }
    // Clients are numbered from 0 in connection order, and each result is in a file named after
    // that number.
    std::string result(int client) { return waitForFile(dir_.file(std::to_string(client)), child_); }
    std::string log() const { return child_.log(); }

private:
    // Declared before the child because members are destroyed in reverse order: the directory
    // outlives the process that writes into it.
    qm::test::TempDir dir_;
    qm::test::ChildProcess child_;
};

// Connects and runs the classic set-up; the error text, or "" on success.
std::string login(std::uint16_t port, std::optional<std::string> user, std::optional<std::string> password) {
    asio::io_context io;
    // Without the guard, run() would return at once for lack of work, before the first coroutine
    // is spawned.
    auto work = asio::make_work_guard(io);
    // The coroutines need a thread of their own, since this one blocks on their futures.
    std::thread thread([&] { io.run(); });
    std::shared_ptr<ByteStream> stream;
    std::string error;
    try {
        stream = asio::co_spawn(io, TcpByteStream::connect("127.0.0.1", port), asio::use_future).get();
        auto client = asio::co_spawn(io, RFBClient::handshake(stream, user, password, RFBDialect::classic),
                                     asio::use_future);
        if (client.wait_for(20s) != std::future_status::ready) {
            error = "timed out";
        } else {
            // get() rethrows what the handshake threw, so a refusal reaches the catch below and
            // becomes the returned text.
            client.get();
        }
    } catch (const RFBError& e) {
        error = e.text;
    }
    // The stream is still null if connecting failed. Stopping the context makes run() return even
    // with a timed-out handshake pending, and the join must come before io leaves scope because
    // the thread uses it by reference.
    if (stream) stream->close();
    work.reset();
    io.stop();
    thread.join();
    return error;
}

TEST(ArdLogin, PythonServerReadsTheCredentialsAndBadKeysAreRefused) {
    QM_REQUIRE_PROGRAM("python3");
    const std::vector<std::string> badKeys = {"ys0", "ysp", "evenp", "g1"};
    // The good mode comes first, so client 0 is the successful login and bad key i belongs to
    // client i + 1.
    std::vector<std::string> modes = {"ok"};
    modes.insert(modes.end(), badKeys.begin(), badKeys.end());
    FakeServer server(modes);
    const std::uint16_t port = server.port();
    if (port == 0 && server.log().find("not installed") != std::string::npos) GTEST_SKIP() << server.log();
    ASSERT_NE(port, 0) << server.log();

    EXPECT_EQ(login(port, "alice", "s3cret pass"), "");
    std::istringstream lines(server.result(0));
    std::string user, password, length;
    lines >> user >> password >> length;
    EXPECT_EQ(user, test::toHex(test::text("alice")));      // bytes 0 to 63
    EXPECT_EQ(password, test::toHex(test::text("s3cret pass")));  // bytes 64 to 127
    EXPECT_EQ(length, "256");

    // Refused before the password leaves: the server hears nothing after its key.
    for (std::size_t i = 0; i < badKeys.size(); ++i) {
        SCOPED_TRACE(badKeys[i]);
        EXPECT_EQ(login(port, "alice", "s3cret"), "Bad key from the computer");
        // The comparison covers the whole file, final newline included; the closing 0 is what
        // shows that nothing followed the key.
        EXPECT_EQ(server.result(static_cast<int>(i + 1)), "chosen 30 sent-after-key 0\n") << server.log();
    }
}

}  // namespace
}  // namespace qm::rfb
