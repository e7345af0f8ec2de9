// Request reading, the decision, the connection handler and the listener.
#include "daemon/control/control.h"

#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "core/json/reader.h"
#include "core/json/writer.h"
#include "platform/markup_text/markup_text.h"

namespace quillmered::control {
namespace json = quillmere_net::json;

namespace {

constexpr std::size_t max_line = 8192;

struct Restart {
    std::string user;
    std::optional<std::string> password;
};

// Nothing when unreadable; a request without a restart reads as an empty optional inside.
std::optional<std::optional<Restart>> parse_request(std::string_view line) {
    std::optional<Restart> restart;
    auto read_restart = [&](json::Reader& r) {
        // A null restart reads like a missing one: the optional stays empty and decide refuses the
        // request as unknown.
        if (r.null()) return;
        Restart value;
        const json::Field fields[] = {
            json::field("user", false,
                        [&](json::Reader& rr) { value.user = rr.string(); }),
            json::field("password", false,
                        [&](json::Reader& rr) {
                            if (!rr.null()) value.password = rr.string();
                        }),
        };
        r.record("Restart", fields, json::Unknown::skip);
        restart = std::move(value);
    };
    const json::Field fields[] = {json::field("restart", false, read_restart)};
    if (json::read_text(line, [&](json::Reader& r) { r.record("Request", fields, json::Unknown::skip); }))
        return std::nullopt;
    return restart;
}

// A code point of U+0000..U+001F or U+007F..U+009F.
bool has_control(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7F) return true;
        // U+0080 to U+009F take two bytes in UTF-8, C2 and then 80 to 9F: C2 85 is caught, while
        // C2 A0, a no-break space, passes. Testing single bytes above 0x7F would also catch parts
        // of ordinary letters.
        if (c == 0xC2 && i + 1 < s.size()) {
            unsigned char d = static_cast<unsigned char>(s[i + 1]);
            if (d >= 0x80 && d <= 0x9F) return true;
        }
    }
    return false;
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

Answer refuse(std::string code, std::string error) { return Answer{false, std::move(error), std::move(code)}; }

const char* unknown_text = "Quillmere Host asked for something the network service doesn't know.";

// The groups the connecting process held when it connected, as the kernel records them on the
// socket; the group database only stands in where the kernel can't say (it would still count a
// member taken out of the group whose processes haven't picked that up).
std::vector<gid_t> caller_groups(int fd, const ucred& cred) {
    std::vector<gid_t> groups(64);
    socklen_t len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    for (int tries = 0; tries < 3; ++tries) {
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) {
            groups.resize(len / sizeof(gid_t));
            return groups;
        }
        // On ERANGE the kernel has put the needed byte count into len: 100 groups give 400, so the
        // next try has room for 101 entries and passes 404. Other errors aren't cured by a larger
        // buffer.
        if (errno != ERANGE) break;
        groups.resize(len / sizeof(gid_t) + 1);
        len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    }
    // ENOPROTOOPT means the kernel doesn't know the option, the one case in which the group
    // database is asked. After another failure the list comes back empty, so groups that couldn't
    // be read grant nothing.
    if (errno != ENOPROTOOPT) return {};
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(cred.uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return {};
    int n = static_cast<int>(groups.size());
    groups.resize(static_cast<std::size_t>(n));
    // With too small an array getgrouplist returns -1 and puts the needed count into n, which
    // sizes the second call.
    if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &n) < 0) {
        groups.resize(static_cast<std::size_t>(n));
        if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &n) < 0) return {};
    }
    groups.resize(static_cast<std::size_t>(n));
    return groups;
}

// Whether the connecting process may ask: root, or a process in the service group.
std::optional<unsigned> caller_uid(int fd, const Access& access, bool& allowed) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // Refusal is the starting point and each grant below is explicit. The uid comes back for
    // refused callers too, because handle logs it; nothing means the credentials couldn't be read.
    allowed = false;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
    if (cred.uid == 0) {
        allowed = true;
        return cred.uid;
    }
    if (!access.group) return cred.uid;
    // The caller's main group is tested apart, since the kernel's list holds the supplementary
    // groups and may leave it out.
    if (cred.gid == *access.group) {
        allowed = true;
        return cred.uid;
    }
    for (gid_t g : caller_groups(fd, cred))
        if (g == *access.group) allowed = true;
    return cred.uid;
}

}  // namespace

// The window slides: with attempts at 0, 10 and 20 seconds, one at 59 is refused, and at 60 the
// first has aged out and one more fits. A refused call isn't recorded, so asking again and again
// doesn't prolong the wait.
bool Limiter::allow(Instant now) {
    while (!attempts_.empty() && now - attempts_.front() >= std::chrono::seconds(60)) attempts_.pop_front();
    if (attempts_.size() >= 3) return false;
    attempts_.push_back(now);
    return true;
}

std::string plist(std::string_view user, std::string_view password) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\"><dict><key>Username</key><string>" +
           qm::markup_text::escaped(user) + "</string><key>Password</key><string>" + qm::markup_text::escaped(password) +
           "</string></dict></plist>\n";
}

std::string Answer::line() const {
    if (ok) return "{\"ok\":true}";
    return "{\"ok\":false,\"error\":" + quillmere_net::json::quote(error) + ",\"code\":" + quillmere_net::json::quote(code) + "}";
}

Answer decide(std::string_view line, Shared& shared) {
    // Only a restart under way makes others wait: a request that asks for none answers for
    // itself at once.
    auto request = parse_request(line);
    // An unreadable line (outer optional empty) and one without a restart (inner empty) both stop
    // here, before the busy flag, so they neither meet nor block a restart under way.
    if (!request || !*request) return refuse("failed", unknown_text);
    // exchange sets the flag and returns what it was, so of two requests at the same moment just
    // one sees false and goes on. From here to the store at the end there is no early return;
    // adding one would leave the flag set and have later restart requests answered busy.
    if (shared.busy.exchange(true)) return refuse("busy", "This computer is already handling a restart.");
    Answer answer;
    {
        std::lock_guard lock(shared.mutex);
        const Instant now = std::chrono::steady_clock::now();
        const Machine& m = *shared.machine;
        {
            const Restart& r = **request;
            // Three cases: false takes the plain restart, nothing is refused because the computer
            // might wait at the prompt, and true goes on to the checks for a restart with
            // credentials.
            auto on = m.filevault_on();
            if (on && !*on) {
                if (!shared.limiter.allow(now)) {
                    answer = refuse("too-many", "Too many restarts. Wait a minute and try again.");
                } else if (auto failure = m.restart()) {
                    answer = refuse("failed", "This computer couldn't restart: " + *failure);
                } else {
                    answer.ok = true;
                }
            } else if (!on) {
                answer = refuse("unsupported",
                                "This computer couldn't tell whether a disk of it asks for a passphrase at boot "
                                "(/etc/crypttab can't be read), so it didn't restart (it could be left waiting for "
                                "the passphrase).");
            } else if (!m.supports_authrestart()) {
                answer = refuse("unsupported",
                                "This computer has a disk unlocked by a passphrase at boot (/etc/crypttab), and it "
                                "can't restart past that prompt, so it would wait there after restarting.");
            } else if (!r.password || r.password->empty()) {
                // ThisMachine answers false to supports_authrestart, so the branches from here on
                // run only with another Machine.
                answer = refuse("password-needed", "A disk of this computer is unlocked by a passphrase at boot: the passphrase is needed to restart it.");
            } else if (r.user.empty() || r.user.size() > 255 || has_control(r.user) || r.password->size() > 1024 ||
                       has_control(*r.password)) {
                answer = refuse("failed", "That user name or password can't be used.");
            } else if (!shared.limiter.allow(now)) {
                // The limiter comes last before the attempt, so requests turned down for a missing
                // or unusable password don't use up one of the three per minute.
                answer = refuse("too-many", "Too many tries. Wait a minute and try again.");
            } else if (auto failure = m.authrestart(plist(r.user, *r.password))) {
                // The failure is only a text, so its words decide the code: "Authentication error"
                // contains auth after lowering and becomes wrong-password, while "disk busy"
                // becomes failed and is passed on in the answer.
                auto l = lower(*failure);
                if (l.find("auth") != std::string::npos || l.find("password") != std::string::npos ||
                    l.find("credential") != std::string::npos)
                    answer = refuse("wrong-password", "This computer didn't accept that password.");
                else
                    answer = refuse("failed", "Unlocking the disk didn't restart this computer: " + *failure);
            } else {
                answer.ok = true;
            }
        }
        shared.busy.store(false);
    }
    return answer;
}

void handle(int fd, Shared& shared) {
    // Runs on each return below. listen has counted the connection before handle starts, so this
    // gives the slot back; a new caller of handle has to count it first too.
    struct Closer {
        int fd;
        Shared& shared;
        ~Closer() {
            ::close(fd);
            shared.connections.fetch_sub(1);
        }
    } closer{fd, shared};
    bool allowed = false;
    auto uid = caller_uid(fd, shared.access, allowed);
    const std::string who = uid ? " (uid " + std::to_string(*uid) + ")" : " (uid unknown)";
    if (!allowed) {
        shared.log("control socket: refused a caller that is neither root nor in the service group" + who);
        return;
    }
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::string line;
    char buf[1024];
    while (line.size() < max_line) {
        ssize_t n = ::recv(fd, buf, std::min(sizeof buf, max_line - line.size()), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (n == 0) break;
        line.append(buf, static_cast<std::size_t>(n));
        if (line.find('\n') != std::string::npos) break;
    }
    if (auto nl = line.find('\n'); nl != std::string::npos) line.resize(nl + 1);
    // A caller that only looks whether the service answers (`quillmered status`) connects and
    // leaves without sending a byte: nothing was asked, so nothing is decided or logged.
    if (line.empty()) return;
    const Answer answer = decide(line, shared);
    // The log gets the answer's code and the uid, never the user name or password from the
    // request.
    shared.log("restart asked through the control socket: " +
               (answer.ok ? std::string("restarting in a minute") : answer.code) + who);
    // MSG_NOSIGNAL turns a caller that has already left into a plain error; without it the send
    // could raise SIGPIPE, which by default ends the process.
    const std::string out = answer.line() + "\n";
    (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
}

bool listen(int fd, std::shared_ptr<Shared> shared) {
    try {
        // The loop has no way out, so the listening descriptor has to stay open as long as the
        // process runs. The accept thread and each request thread hold their own shared_ptr, which
        // keeps the shared state alive while they are detached.
        std::thread([fd, shared] {
            pthread_setname_np(pthread_self(), "control");
            for (;;) {
                int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) {
                    // With no descriptors left accept4 fails again at once; the pause keeps the
                    // loop from spinning until one is freed.
                    if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    continue;
                }
                // Surplus callers are turned away, so a flood can't pile up threads.
                if (shared->connections.fetch_add(1) >= max_connections) {
                    // fetch_add returned the count before this caller: with 7 open it gives 7 and
                    // the eighth is served, with 8 open it gives 8 and the ninth is counted back
                    // out and closed.
                    shared->connections.fetch_sub(1);
                    ::close(c);
                    continue;
                }
                try {
                    std::thread([c, shared] {
                        pthread_setname_np(pthread_self(), "control-request");
                        handle(c, *shared);
                    }).detach();
                } catch (const std::system_error&) {
                    // No thread started, so handle's closer never runs, and the count and the
                    // descriptor are given back here.
                    shared->connections.fetch_sub(1);
                    ::close(c);
                }
            }
        }).detach();
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

}  // namespace quillmered::control
