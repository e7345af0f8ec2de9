/*
 * Turns the paired devices into a table of names and brings the hosts file in line with it. The
 * sync call builds the table and hands it to apply, which looks at the file, reads it, rewrites
 * the text in memory and writes it back only when it differs. The result of the look goes along to
 * the write, so that another program's change in between isn't overwritten. The text of the last
 * failure is kept between calls, so a lasting one is logged once.
 */
#include "daemon/service/names.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "daemon/service/log.h"

namespace quillmered::names {
namespace {

namespace hosts = quillmere_net::hosts;

enum class Outcome { written, unchanged, failed };

}  // namespace

std::string rewrite(std::string_view text, const hosts::Table& entries) { return hosts::rewrite(text, entries); }

void Names::sync(const std::vector<quillmere_net::daemon::PeerEntry>& peers) {
    std::vector<quillmere_net::hosts::Peer> list;
    for (const auto& p : peers) list.push_back({p.name, p.public_key});
    apply(quillmere_net::hosts::table(list), false);
}

void Names::apply(const quillmere_net::hosts::Table& entries, bool final) {
    // A hosts file that is a link is followed, so the write goes to its target. When the path
    // can't be resolved, for example because there is no file yet, it is used as given.
    std::string real = path_;
    if (char* r = ::realpath(path_.c_str(), nullptr)) {
        real = r;
        std::free(r);
    }
    // Leaving the loop early without a failure counts as unchanged, which logs nothing.
    Outcome outcome = Outcome::unchanged;
    std::string error;
    hosts::WriteOptions options;
    options.temp_suffix = ".quillmere-" + std::to_string(::getpid());
    options.writing_in_place = [](const std::string& path) {
        service::say(path + " can't be replaced (a mount of its own?): writing it in place");
    };
    for (int attempt = 0; attempt < 5; ++attempt) {
        hosts::FileState before;
        if (auto ec = hosts::look(real, before)) {
            error = ec.message();
            outcome = Outcome::failed;
            break;
        }
        // With no file and no names there is nothing to take out, so no empty file is created.
        if (!before.exists && entries.empty()) break;
        if (before.exists) {
            // Another program that just wrote the file may write again: leave it until it rests.
            const auto mtime =
                std::chrono::system_clock::time_point(std::chrono::nanoseconds(before.modified_ns));
            const auto now = std::chrono::system_clock::now();
            // A file written 1.5 s ago is left for a later call, or at stop waited on for the
            // remaining 0.5 s. A modification time in the future doesn't count as busy, else a
            // wrong clock could hold the names back for long.
            if (mtime <= now && now - mtime < std::chrono::seconds(2)) {
                if (!final || attempt == 4) break;
                std::this_thread::sleep_for(mtime + std::chrono::seconds(2) - now);
            }
        }
        std::string old;
        if (before.exists) {
            std::ifstream in(real, std::ios::binary);
            if (!in) {
                error = std::strerror(errno);
                outcome = Outcome::failed;
                break;
            }
            std::stringstream buffer;
            buffer << in.rdbuf();
            old = buffer.str();
            // A size other than the look's: the file was changing while it was read.
            if (static_cast<std::int64_t>(old.size()) != before.size) continue;
        }
        const std::string updated = hosts::rewrite(old, entries);
        // Equal text is not written, so ticks with nothing new leave the file and its modification
        // time alone.
        if (updated == old) break;
        options.unchanged_since = &before;
        std::error_code ec;
        const hosts::Write w = hosts::write_file(real, updated, options, ec);
        if (w == hosts::Write::raced) {
            // Someone else wrote the file meanwhile: never overwrite their change.
            if (!final) break;
            continue;
        }
        if (w == hosts::Write::failed) error = ec.message();
        outcome = w == hosts::Write::done ? Outcome::written : Outcome::failed;
        break;
    }
    switch (outcome) {
        case Outcome::written:
            last_failure_.reset();
            if (entries.empty())
                service::say("took the .quillmere names out of " + path_);
            else if (entries.size() == 1)
                service::say("1 .quillmere name in " + path_);
            else
                service::say(std::to_string(entries.size()) + " .quillmere names in " + path_);
            break;
        case Outcome::unchanged:
            last_failure_.reset();
            break;
        case Outcome::failed: {
            std::string text = "can't write .quillmere names to " + path_ + ": " + error;
            // The same failure on every tick gives one line; a different text, or a failure after
            // a call that didn't fail, is said again.
            if (text != last_failure_) {
                service::say(text);
                last_failure_ = text;
            }
            break;
        }
    }
}

}  // namespace quillmered::names
