#include "daemon/service/names.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "daemon/service/log.h"

namespace quillmered::names {
namespace {

enum class Outcome { written, unchanged, failed };

}  // namespace

void Names::sync(const std::vector<quillmere_net::daemon::PeerEntry>& peers) {
    std::vector<quillmere_net::hosts::Peer> list;
    for (const auto& p : peers) list.push_back({p.name, p.public_key});
    apply(quillmere_net::hosts::table(list), false);
}

void Names::apply(const quillmere_net::hosts::Table& entries, bool final) {
    std::string real = path_;
    if (char* r = ::realpath(path_.c_str(), nullptr)) {
        real = r;
        std::free(r);
    }
    Outcome outcome = Outcome::unchanged;
    std::string error;
    for (int attempt = 0; attempt < 5; ++attempt) {
        struct stat sb {};
        bool exists = ::stat(real.c_str(), &sb) == 0;
        if (!exists) {
            if (errno != ENOENT) {
                error = std::strerror(errno);
                outcome = Outcome::failed;
                break;
            }
            if (entries.empty()) break;
        }
        if (exists) {
            // Another program that just wrote the file may write again: leave it until it rests.
            const auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(sb.st_mtim.tv_sec) +
                                                                     std::chrono::nanoseconds(sb.st_mtim.tv_nsec));
            const auto now = std::chrono::system_clock::now();
            if (mtime <= now && now - mtime < std::chrono::seconds(2)) {
                if (!final || attempt == 4) break;
                std::this_thread::sleep_for(mtime + std::chrono::seconds(2) - now);
            }
        }
        std::string old;
        if (exists) {
            std::ifstream in(real, std::ios::binary);
            if (!in) {
                error = std::strerror(errno);
                outcome = Outcome::failed;
                break;
            }
            std::stringstream buffer;
            buffer << in.rdbuf();
            old = buffer.str();
            if (static_cast<off_t>(old.size()) != sb.st_size) continue;
        }
        const std::string updated = quillmere_net::hosts::rewrite(old, entries);
        if (updated == old) break;
        if (auto ec = quillmere_net::hosts::write_file(real, updated)) {
            error = ec.message();
            outcome = Outcome::failed;
            break;
        }
        outcome = Outcome::written;
        break;
    }
    switch (outcome) {
        case Outcome::written:
            last_failure_.reset();
            if (entries.empty())
                service::note("took the .quillmere names out of " + path_);
            else if (entries.size() == 1)
                service::note("1 .quillmere name in " + path_);
            else
                service::note(std::to_string(entries.size()) + " .quillmere names in " + path_);
            break;
        case Outcome::unchanged:
            last_failure_.reset();
            break;
        case Outcome::failed: {
            std::string text = "can't write .quillmere names to " + path_ + ": " + error;
            if (text != last_failure_) {
                service::note(text);
                last_failure_ = text;
            }
            break;
        }
    }
}

}  // namespace quillmered::names
