/*
 * Carries invites and their answers between processes of one user as small files in a folder
 * closed to group and others. A requester ensures the folder with requestFolder, then places bytes
 * with writePrivateFile, which does not create folders itself. On the host side, pending walks the
 * folder, reads each request through readPrivateFile, removes it and hands back the decoded invite
 * with the path its answer belongs at. Answer turns the reply into JSON and back. Failures come
 * back as values holding display text, and what is shared between calls lives on disk.
 */
#include "host/linking/invite_requests/invite_requests.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <nlohmann/json.hpp>

#include "kit/coding/json_coding.h"
#include "kit/coding/uuid.h"

namespace qm::host::invite_requests {

namespace {

Failure systemFailure(int code) { return {std::strerror(code)}; }

// Null gives an unset list and leaves `bad` alone, while a wrong type sets `bad`; the caller needs
// the flag because both return nullopt. An empty array is a set but empty list. One non-string
// item refuses the whole list.
std::optional<std::vector<std::string>> textList(const nlohmann::json& value, bool& bad) {
    if (value.is_null()) return std::nullopt;
    if (!value.is_array()) {
        bad = true;
        return std::nullopt;
    }
    std::vector<std::string> out;
    for (const auto& item : value) {
        if (!item.is_string()) {
            bad = true;
            return std::nullopt;
        }
        out.push_back(item.get<std::string>());
    }
    return out;
}

std::optional<std::string> text(const nlohmann::json& value, bool& bad) {
    if (value.is_null()) return std::nullopt;
    if (!value.is_string()) {
        bad = true;
        return std::nullopt;
    }
    return value.get<std::string>();
}

}  // namespace

std::string Answer::json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    if (name) out["name"] = *name;
    if (addresses) out["addresses"] = *addresses;
    if (enrollmentCandidates) out["enrollmentCandidates"] = *enrollmentCandidates;
    if (error) out["error"] = *error;
    // The replace handler swaps invalid UTF-8 for the replacement character; the default handler
    // would throw on a device name with broken bytes.
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<Answer> Answer::fromJson(std::string_view input) {
    // With exceptions turned off, malformed input yields a discarded value, tested on the next
    // line, instead of a throw.
    const auto json = nlohmann::json::parse(input, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    bool bad = false;
    Answer out;
    // A missing key becomes JSON null, so text and textList treat absent and null alike.
    const auto member = [&](const char* key) { return json.contains(key) ? json.at(key) : nlohmann::json(); };
    out.name = text(member("name"), bad);
    out.addresses = textList(member("addresses"), bad);
    out.enrollmentCandidates = textList(member("enrollmentCandidates"), bad);
    out.error = text(member("error"), bad);
    if (bad) return std::nullopt;
    return out;
}

std::filesystem::path folderIn(const std::filesystem::path& home) {
    return home / ".local" / "share" / "Quillmere Host" / "Invite Requests";
}

// An absolute $HOME wins over the password database; an empty or relative one is passed over. With
// neither source the path is built under "/".
std::filesystem::path defaultFolder() {
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') return folderIn(home);
    if (const passwd* entry = getpwuid(geteuid()); entry && entry->pw_dir) return folderIn(entry->pw_dir);
    return folderIn("/");
}

std::optional<Failure> requestFolder(const std::filesystem::path& folder) {
    std::filesystem::path walked;
    // Makes each prefix in turn: for /home/a/b it tries "/", "/home", "/home/a", then "/home/a/b".
    // EEXIST is the normal case for the upper levels, and folders already there keep their mode.
    for (const auto& part : folder) {
        walked /= part;
        if (::mkdir(walked.c_str(), 0700) != 0 && errno != EEXIST) return systemFailure(errno);
    }
    struct stat st {};
    // EEXIST above says nothing about what exists, so the last component is examined here. lstat
    // does not follow a link, so a link in that place fails the directory test.
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0)
        return Failure{std::string(notPrivateText)};
    return std::nullopt;
}

std::optional<Failure> writePrivateFile(std::string_view bytes, const std::filesystem::path& destination) {
    // The temporary name sits in the destination's own folder because link cannot cross file
    // systems. A leftover after a crash is named by a UUID with ".tmp", which pending removes once
    // stale.
    const auto temporary = destination.parent_path() / (coding::Uuid::random().text() + ".tmp");
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return systemFailure(EIO);
    std::optional<Failure> failure;
    std::size_t written = 0;
    // write may take fewer bytes than offered, so the loop goes on from `written`; a signal's
    // EINTR just repeats the call.
    while (written < bytes.size()) {
        const auto n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            failure = systemFailure(errno);
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0 && !failure) failure = systemFailure(errno);
    // link fails when the destination exists, where rename would replace it, and it makes the
    // complete file appear in one step. Whatever made it fail, the text is the same. The temporary
    // name is removed on success and failure alike.
    if (!failure && ::link(temporary.c_str(), destination.c_str()) != 0) failure = Failure{std::string(fileExistsText)};
    ::unlink(temporary.c_str());
    return failure;
}

Read readAll(int fd) {
    Read out;
    // One byte more than the limit tells a full message from an oversized one. After 8,192 bytes
    // the next read asks for 1: end of input accepts the message, one more byte refuses it.
    char buffer[messageLimit + 1];
    for (;;) {
        const auto n = ::read(fd, buffer, messageLimit + 1 - out.bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {{}, systemFailure(errno)};
        if (n == 0) return out;
        out.bytes.append(buffer, static_cast<std::size_t>(n));
        if (out.bytes.size() > messageLimit) return {{}, Failure{std::string(tooLargeText)}};
    }
}

Read readPrivateFile(const std::filesystem::path& path) {
    // O_NONBLOCK keeps the open from waiting on a named pipe without a writer; the regular-file
    // test below then turns the pipe away.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return {{}, systemFailure(ENOENT)};
    struct stat st {};
    Read out;
    // The tests use the open descriptor, so they describe the very file that is read even if the
    // name is changed meanwhile. The size test is an early refusal; readAll still bounds a file
    // that grows afterwards.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0 ||
        st.st_size > static_cast<off_t>(messageLimit))
        out.failure = Failure{std::string(invalidFileText)};
    else
        out = readAll(fd);
    ::close(fd);
    return out;
}

// Results are ignored, so a file that is already gone is no error.
void removeFiles(const std::filesystem::path& request, const std::filesystem::path& answer) {
    ::unlink(request.c_str());
    ::unlink(answer.c_str());
}

std::vector<Queued> pending(const std::filesystem::path& folder) {
    std::vector<Queued> out;
    if (requestFolder(folder)) return out;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec), end;
    const auto now = std::time(nullptr);
    for (; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (name.empty() || name.front() == '.') continue;
        const auto dot = name.rfind('.');
        if (dot == std::string::npos) continue;
        const std::string_view extension = std::string_view(name).substr(dot + 1);
        if (extension != "request" && extension != "answer" && extension != "tmp") continue;
        if (!coding::Uuid::parse(std::string_view(name).substr(0, dot))) continue;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        // With now at 1000, a file last changed at 879 is stale and one at 880 is kept. Age
        // applies to answers and temporary files too, which is why this precedes the request-only
        // test.
        if (st.st_mtime < now - staleAfter.count()) {
            ::unlink(it->path().c_str());
            continue;
        }
        if (extension != "request") continue;
        const auto read = readPrivateFile(it->path());
        // Taking a request means managing to remove it: of two listings running at once, the one
        // whose unlink fails skips it, so it is not answered twice.
        if (::unlink(it->path().c_str()) != 0) continue;
        Queued queued;
        queued.answerFile = folder / (name.substr(0, dot) + ".answer");
        // A request that can't be read or decoded is still queued, without a message, so the
        // caller knows where to put a refusal.
        if (!read.failure && !read.bytes.empty()) {
            auto decoded = coding::decode<pairing::AdministratorInvite>(
                coding::ByteView(reinterpret_cast<const std::uint8_t*>(read.bytes.data()), read.bytes.size()));
            if (decoded) queued.message = std::move(*decoded);
        }
        out.push_back(std::move(queued));
        // Stops the walk at once; later entries stay in the folder for the next call.
        if (out.size() == listingLimit) break;
    }
    return out;
}

}  // namespace qm::host::invite_requests
