#include "host/linking/invite_requests/command_line.h"

#include <fcntl.h>
#include <qrencode.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "host/linking/invite_requests/invite_requests.h"
#include "kit/coding/json_coding.h"
#include "kit/coding/uuid.h"
#include "kit/pairing/administrator_invite.h"
#include "kit/pairing/invite_ledger.h"
#include "kit/wire/pairing_records.h"
#include "platform/crypto/crypto.h"

extern char** environ;

namespace qm::host::invite_requests {

const std::string_view usageText =
    "On the administrator's computer:\n"
    "  --invite-keygen <new-private-key-file>\n"
    "  --invite-via-ssh <ssh-destination> <Host-public-key> <private-key-file> [minutes: 1\u20135]\n"
    "On the target computer, enroll the administrator public key in Invite a Phone.";

namespace {

constexpr std::string_view sshProgram = "/usr/bin/ssh";
constexpr std::string_view defaultRemoteProgram = "/usr/bin/quillmere-host";
constexpr std::string_view noAnswerText = "Quillmere Host did not answer. Open the Host on the target computer.";
constexpr std::string_view sshFailedText = "SSH invite request failed.";
constexpr std::string_view invalidResponseText = "Invalid Host response.";
constexpr std::string_view scanText =
    "Scan or paste privately in Quillmere. Anyone with this invite can pair until it is used or expires.";
constexpr auto answerWait = std::chrono::seconds(10);
constexpr auto answerPoll = std::chrono::milliseconds(100);
constexpr double adminDeadline = 90;

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

int fail(std::string_view message) {
    writeAll(STDERR_FILENO, std::string(message) + "\n");
    return 1;
}

int usage() { return fail(usageText); }

coding::ByteView view(std::string_view bytes) {
    return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

// The remote command: the host program on the target, single-quoted for its shell.
std::optional<std::string> remoteCommand() {
    std::string program(defaultRemoteProgram);
    if (const char* setting = std::getenv("QUILLMERE_INVITE_REMOTE_PROGRAM"); setting && *setting) program = setting;
    if (program.find('\'') != std::string::npos || program.front() != '/') return std::nullopt;
    return "'" + program + "' --invite";
}

// Decimal, an optional sign, 1 to 5.
std::optional<int> minutes(std::string_view text) {
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        if (text.front() == '-') return std::nullopt;
        text.remove_prefix(1);
    }
    if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    const int value = std::atoi(std::string(text).c_str());
    if (value < 1 || value > 5) return std::nullopt;
    return value;
}

int keygen(const std::string& path) {
    crypto::SecretKey32 seed;
    crypto::random_bytes(std::span<std::uint8_t>(seed.data(), seed.size()));
    const std::string bytes(reinterpret_cast<const char*>(seed.data()), seed.size());
    std::string wiped = bytes;
    const auto failure = writePrivateFile(bytes, std::filesystem::absolute(path));
    crypto::wipe(wiped.data(), wiped.size());
    if (failure) return fail(failure->message);
    const auto publicKey = crypto::ed25519_public(seed.bytes());
    writeAll(STDOUT_FILENO, crypto::base64_encode(crypto::ByteView(publicKey.data(), publicKey.size())) + "\n");
    return 0;
}

// A child ssh with pipes for its standard input and output; killed and reaped when this goes.
class SshChild {
public:
    ~SshChild() {
        closeIn();
        if (out_ >= 0) ::close(out_);
        if (pid_ > 0) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == 0) {
                ::kill(pid_, SIGTERM);
                ::waitpid(pid_, &status, 0);
            }
        }
    }
    std::optional<Failure> start(const std::vector<std::string>& argv) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0) return Failure{std::strerror(errno)};
        if (::pipe2(out, O_CLOEXEC) != 0) {
            const int code = errno;
            ::close(in[0]);
            ::close(in[1]);
            return Failure{std::strerror(code)};
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        const int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        in_ = in[1];
        out_ = out[0];
        if (rc != 0) {
            pid_ = -1;
            return Failure{std::strerror(rc)};
        }
        return std::nullopt;
    }
    int in() const { return in_; }
    int out() const { return out_; }
    bool closeIn() {
        if (in_ < 0) return true;
        const bool ok = ::close(in_) == 0;
        in_ = -1;
        return ok;
    }
    // The exit status, or -1 when it ended by a signal.
    int wait() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
};

bool validAnswer(const Answer& answer) {
    if (!answer.name || !answer.addresses) return false;
    const auto candidates = answer.enrollmentCandidates.value_or(std::vector<std::string>{});
    if (answer.addresses->empty() && candidates.empty()) return false;
    if (!pairing::PairingInvite::validEnrollmentCandidates(candidates)) return false;
    if (answer.addresses->size() > 16) return false;
    for (const auto& address : *answer.addresses)
        if (!pairing::PairingInvite::splitAddress(address)) return false;
    return true;
}

int viaSsh(const std::vector<std::string>& args) {
    const std::string& destination = args[1];
    if (destination.empty() || destination.front() == '-') return usage();
    const auto hostKey = crypto::base64_decode(args[2]);
    if (!hostKey || hostKey->size() != 32 || crypto::base64_encode(*hostKey) != args[2]) return usage();
    const auto wanted = minutes(args.size() == 5 ? std::string_view(args[4]) : std::string_view("5"));
    if (!wanted) return usage();
    const auto command = remoteCommand();
    if (!command) return usage();

    auto keyFile = readPrivateFile(std::filesystem::absolute(args[3]));
    if (keyFile.failure) return fail(keyFile.failure->message);
    if (keyFile.bytes.size() != 32) {
        crypto::wipe(keyFile.bytes.data(), keyFile.bytes.size());
        return fail("The private key must be 32 bytes.");
    }
    crypto::SecretKey32 signer;
    std::memcpy(signer.data(), keyFile.bytes.data(), 32);
    crypto::wipe(keyFile.bytes.data(), keyFile.bytes.size());

    const auto now = coding::Date::now();
    pairing::InviteLedger ledger;
    auto minted = ledger.mint(now, *wanted * 60.0, std::string(pairing::AdministratorInvite::origin), {});
    const coding::Date deadline{now.secondsSinceReference + adminDeadline};
    const auto invite = pairing::AdministratorInvite::make(minted.record, *hostKey, deadline, signer);
    if (!invite) return fail("The invite could not be signed.");
    const auto encoded = coding::encode(*invite);
    if (!encoded) return fail("The invite could not be written.");

    SshChild child;
    if (auto failure = child.start({std::string(sshProgram), "-T", "--", destination, *command})) return fail(failure->message);
    const std::string_view body(reinterpret_cast<const char*>(encoded->data()), encoded->size());
    if (!writeAll(child.in(), body)) return fail(std::strerror(errno));
    if (!child.closeIn()) return fail(std::strerror(errno));
    const auto output = readAll(child.out());
    if (output.failure) return fail(output.failure->message);
    if (child.wait() != 0) return fail(sshFailedText);

    const auto answer = Answer::fromJson(output.bytes);
    if (!answer) return fail("The data couldn't be read because it isn't in the correct format.");
    if (!validAnswer(*answer)) return fail(answer->error ? *answer->error : std::string(invalidResponseText));

    pairing::PairingInvite phoneInvite;
    phoneInvite.macName = *answer->name;
    phoneInvite.macKey = *hostKey;
    phoneInvite.id = minted.record.id;
    phoneInvite.secret = minted.secret;
    phoneInvite.addresses = *answer->addresses;
    phoneInvite.enrollmentCandidates = answer->enrollmentCandidates.value_or(std::vector<std::string>{});
    phoneInvite.expires = minted.record.expires;
    const std::string text = phoneInvite.text();
    const auto qr = textQR(text);
    writeAll(STDOUT_FILENO, qr.value_or("") + "\n" + std::string(scanText) + "\n" + text + "\n");
    return 0;
}

int request() {
    if (::isatty(STDIN_FILENO)) return usage();
    auto input = readAll(STDIN_FILENO);
    if (input.failure) return fail(input.failure->message);
    if (!coding::decode<pairing::AdministratorInvite>(view(input.bytes)))
        return fail("The data couldn't be read because it isn't in the correct format.");
    const auto folder = defaultFolder();
    if (auto failure = requestFolder(folder)) return fail(failure->message);
    const auto name = coding::Uuid::random().text();
    const auto requestFile = folder / (name + ".request");
    const auto answerFile = folder / (name + ".answer");
    if (auto failure = writePrivateFile(input.bytes, requestFile)) {
        removeFiles(requestFile, answerFile);
        return fail(failure->message);
    }
    const auto deadline = std::chrono::steady_clock::now() + answerWait;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto answer = readPrivateFile(answerFile);
        if (!answer.failure) {
            const bool written = writeAll(STDOUT_FILENO, answer.bytes);
            const int code = errno;
            removeFiles(requestFile, answerFile);
            return written ? 0 : fail(std::strerror(code));
        }
        std::this_thread::sleep_for(answerPoll);
    }
    removeFiles(requestFile, answerFile);
    return fail(noAnswerText);
}

}  // namespace

std::optional<QRModules> qrModules(std::string_view text) {
    const std::string data(text);
    std::unique_ptr<QRcode, void (*)(QRcode*)> code(
        QRcode_encodeData(static_cast<int>(data.size()), reinterpret_cast<const unsigned char*>(data.data()), 0, QR_ECLEVEL_M),
        QRcode_free);
    if (!code) return std::nullopt;
    QRModules modules;
    modules.width = code->width;
    modules.dark.resize(std::size_t(code->width) * std::size_t(code->width));
    for (std::size_t i = 0; i < modules.dark.size(); ++i) modules.dark[i] = (code->data[i] & 1) != 0;
    return modules;
}

std::optional<std::string> textQR(std::string_view text) {
    const auto modules = qrModules(text);
    if (!modules) return std::nullopt;
    const int width = modules->width;
    const auto dark = [&](int row, int column) { return modules->at(row, column); };
    std::string out;
    for (int r = -2;; r += 2) {
        if (!out.empty()) out += '\n';
        for (int c = -2; c <= width + 1; ++c) {
            const bool upperLight = !dark(r, c);
            const bool lowerLight = !dark(r + 1, c);
            if (upperLight && lowerLight) out += "\u2588";
            else if (upperLight) out += "\u2580";
            else if (lowerLight) out += "\u2584";
            else out += ' ';
        }
        if (r >= width) break;
    }
    return out;
}

int runCommandLine(const std::vector<std::string>& arguments) {
    // A write to an ssh child that has already ended must fail, not end this process.
    ::signal(SIGPIPE, SIG_IGN);
    if (arguments.empty()) return usage();
    const std::string& mode = arguments.front();
    if (mode == "--invite-keygen" && arguments.size() == 2) return keygen(arguments[1]);
    if (mode == "--invite-via-ssh" && (arguments.size() == 4 || arguments.size() == 5)) return viaSsh(arguments);
    if (mode == "--invite" && arguments.size() == 1) return request();
    return usage();
}

}  // namespace qm::host::invite_requests
