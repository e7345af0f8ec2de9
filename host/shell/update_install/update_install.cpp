/*
 * Copies a package into a private folder while checking it, then runs the installer on that copy.
 * install leads: it prepares the folder, opens the source as the person who asked, lets
 * checkPackageFile read from one descriptor and write to the other, and starts the installer only
 * when no problem came back. Helpers report failure through a `problem` text that install prints
 * once. readArguments and setupFromEnvironment must run first, as they produce the request and the
 * setup that install takes unchanged.
 */
#include "host/shell/update_install/update_install.h"

#include "kit/coding/base64.h"
#include "kit/updates/package_file.h"
#include "platform/install_location/install_location.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace qm::host::update_install {

namespace fs = std::filesystem;

namespace {

// Shared by the name install gives its copy and the clean-up in prepareSpool; if the two differed,
// leftover copies would stay in the folder.
constexpr std::string_view copyPrefix = "quillmere-host-update-";

int refuse(const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
}

// Digits only, so "", "+5", "-1" and " 7" give nothing. A value past 64 bits, such as
// 18446744073709551616, passes the digit test but from_chars reports it as out of range.
std::optional<std::uint64_t> number(std::string_view text) {
    std::uint64_t value = 0;
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Opens the package with the rights of `requester` (the folders on its way are theirs to pass,
// not root's), never through a link at its end; it must be a regular file of theirs.
int openPackage(const fs::path& package, uid_t owner, const std::optional<uid_t>& requester, std::string& problem) {
    gid_t group = getegid();
    if (requester) {
        passwd entry{};
        passwd* found = nullptr;
        char buffer[4096];
        // The account is looked up for its primary group, which the open needs beside the user id.
        // An id without an account ends here, before any id is changed.
        if (::getpwuid_r(*requester, &entry, buffer, sizeof buffer, &found) != 0 || !found) {
            problem = "The person asking for the update is not known here.";
            return -1;
        }
        // Only the file-system ids change. The effective ids stay as they were, and the lines
        // after the open use them to switch back.
        group = found->pw_gid;
        ::setfsgid(group);
        ::setfsuid(*requester);
    }
    // O_NOFOLLOW refuses a link as the last part of the path, and O_NONBLOCK keeps a FIFO put
    // there from blocking the open until a writer comes.
    const int fd = ::open(package.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    // Saved at once, because the calls that switch the ids back may change errno before it is
    // reported.
    const int openError = errno;
    if (requester) {
        ::setfsuid(geteuid());
        ::setfsgid(getegid());
    }
    if (fd < 0) {
        problem = "The downloaded update could not be opened: " + std::string(std::strerror(openError)) + ".";
        return -1;
    }
    struct stat info {};
    // Asks the open descriptor, not the path, so the file examined here is the one read later even
    // if the path is replaced meanwhile.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != owner) {
        ::close(fd);
        problem = "The downloaded update is not a file of the person asking for it.";
        return -1;
    }
    return fd;
}

// The folder for copies, made when missing: only root may change what it holds.
bool prepareSpool(const fs::path& spool, std::string& problem) {
    // Just one parent level is made: for the default spool that is /var/cache/quillmere, and
    // /var/cache must exist already. EEXIST is no failure here.
    if (::mkdir(spool.parent_path().c_str(), 0755) != 0 && errno != EEXIST) {
        problem = "The folder for updates could not be made: " + std::string(std::strerror(errno)) + ".";
        return false;
    }
    if (::mkdir(spool.c_str(), 0700) != 0 && errno != EEXIST) {
        problem = "The folder for updates could not be made: " + std::string(std::strerror(errno)) + ".";
        return false;
    }
    // Needed even after mkdir, since EEXIST accepts whatever already had that name. It comes
    // before anything in the folder is removed or written.
    if (!install::onlyRootChanges(spool.string())) {
        problem = "The folder for updates, " + spool.string() + ", is not one only root can change.";
        return false;
    }
    // Copies an earlier run left (it was stopped in the middle) go.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(spool, error)) {
        // rfind from position 0 finds the prefix only at the start of the name, so files named
        // otherwise are left alone.
        if (entry.path().filename().string().rfind(copyPrefix, 0) == 0) fs::remove(entry.path(), error);
    }
    return true;
}

// The words are taken by value because execv wants writable char pointers; they point into
// `command`, which lives until the function returns.
int runInstaller(std::vector<std::string> command) {
    std::vector<char*> argv;
    for (auto& word : command) argv.push_back(word.data());
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child < 0) return refuse("The installer could not be started: " + std::string(std::strerror(errno)) + ".");
    if (child == 0) {
        // With standard input at /dev/null, a question from the installer meets end of file
        // instead of waiting for an answer.
        const int none = ::open("/dev/null", O_RDONLY);
        if (none >= 0) ::dup2(none, STDIN_FILENO);
        ::execv(argv[0], argv.data());
        // Reached only when execv failed. The child then leaves with _exit, so it does not run the
        // parent's exit handlers or go on in the parent's code.
        std::fprintf(stderr, "The installer %s could not be started: %s.\n", argv[0], std::strerror(errno));
        ::_exit(127);
    }
    int status = 0;
    // A signal can interrupt the wait while the installer still runs, so EINTR means waiting
    // again.
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return refuse("The installer could not be waited for.");
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return refuse("The installer was stopped.");
}

}  // namespace

// Options may come in any order, and a repeated one replaces the earlier value: "--size 5 --size
// 7" asks for 7.
std::optional<Request> readArguments(const std::vector<std::string>& arguments, std::string& problem) {
    const auto fail = [&problem](std::string why) -> std::optional<Request> {
        problem = std::move(why);
        return std::nullopt;
    };
    Request request;
    std::optional<std::uint64_t> size;
    std::optional<crypto::Key32> key;
    std::optional<std::string> package;
    bool signature = false, digest = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& word = arguments[i];
        // An option needs a word after it. "--size" as the last word fails this test, falls
        // through to the final branch and is refused as unknown.
        const bool last = i + 1 >= arguments.size();
        // "--" is accepted only just before the last word, which is then taken as the package
        // whatever it begins with; the check for an absolute path still follows.
        if (word == "--" && i + 2 == arguments.size()) {
            package = arguments[++i];
        } else if (word == "--size" && !last) {
            size = number(arguments[++i]);
            if (!size || *size == 0 || *size > updates::largestPackage) return fail("--size is not a package's size");
        } else if (word == "--sha256" && !last) {
            const std::string& hex = request.release.sha256 = arguments[++i];
            digest = hex.size() == 64 && std::all_of(hex.begin(), hex.end(), [](char c) {
                         return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                     });
            if (!digest) return fail("--sha256 is not 64 lower-case hexadecimal digits");
        } else if (word == "--signature" && !last) {
            const auto bytes = coding::base64Decode(arguments[++i]);
            signature = bytes && bytes->size() == 64;
            if (!signature) return fail("--signature is not a signature in Base64");
            request.release.packageSignature = *bytes;
        } else if (word == "--key" && !last) {
            key = updates::readPublicKey(arguments[++i]);
            if (!key) return fail("--key is not an Ed25519 public key in Base64");
        } else if (last && !word.empty() && word[0] != '-') {
            package = word;
        } else {
            return fail("what is " + word + "?");
        }
    }
    if (!size || !digest || !signature || !key || !package)
        return fail("usage: quillmere-install-update --size N --sha256 HEX --signature BASE64 --key BASE64 [--] PACKAGE");
    if (package->empty() || package->front() != '/') return fail("the package's path is not absolute");
    request.release.size = *size;
    request.key = *key;
    request.package = *package;
    return request;
}

Setup setupFromEnvironment() {
    Setup setup;
    if (const char* uid = std::getenv("PKEXEC_UID")) {
        if (const auto value = number(uid)) setup.requester = uid_t(*value);
        // pkexec has cleared the environment: nothing else in it counts.
        return setup;
    }
    if (const char* spool = std::getenv("QUILLMERE_UPDATE_SPOOL"); spool && *spool == '/') setup.spool = spool;
    // Replaces just the first word: "/tmp/apt" runs as "/tmp/apt install -y" and the copy's path.
    // A relative or empty value leaves the default.
    if (const char* apt = std::getenv("QUILLMERE_UPDATE_APT"); apt && *apt == '/') setup.installer.front() = apt;
    return setup;
}

int install(const Request& request, const Setup& setup) {
    ::umask(077);
    std::string problem;
    if (!prepareSpool(setup.spool, problem)) return refuse(problem);
    // Without a requester the package must belong to the user this process runs as.
    const uid_t owner = setup.requester.value_or(geteuid());
    const int from = openPackage(request.package, owner, setup.requester, problem);
    if (from < 0) return refuse(problem);
    std::string copy = (setup.spool / (std::string(copyPrefix) + "XXXXXX.deb")).string();
    // The 4 is the length of ".deb": mkstemps fills the six X before that suffix, writes the real
    // name back into `copy` and creates the file new.
    const int to = ::mkstemps(copy.data(), 4);
    if (to < 0) {
        ::close(from);
        return refuse("The update could not be copied: " + std::string(std::strerror(errno)) + ".");
    }
    auto checked = updates::checkPackageFile(from, request.release, request.key, to);
    ::close(from);
    // `checked` holds a problem, so empty means the package passed. Only then is the copy flushed
    // to disk, and a failed flush becomes a problem like any other.
    if (!checked && ::fsync(to) != 0) checked = updates::PackageFileProblem{std::nullopt, std::error_code(errno, std::system_category())};
    ::close(to);
    if (checked) {
        ::unlink(copy.c_str());
        return refuse(checked->text());
    }
    std::vector<std::string> command = setup.installer;
    command.push_back(copy);
    // runInstaller returns after the installer has ended, so the copy is still there while it is
    // being read and can be removed right after.
    const int status = runInstaller(std::move(command));
    ::unlink(copy.c_str());
    return status;
}

}  // namespace qm::host::update_install
