#include "daemon/service/names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "daemon/service/log.h"
#include "platform/files/files.h"

namespace quillmered::names {
namespace {

enum class Outcome { written, unchanged, failed };

bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += len;
    }
    return true;
}

bool overlay_address(std::string_view field) {
    if (field.size() > 15 || !field.starts_with("10.77.")) return false;
    field.remove_prefix(6);
    int parts = 0;
    while (true) {
        std::size_t n = 0;
        int value = 0;
        while (n < field.size() && field[n] >= '0' && field[n] <= '9') value = value * 10 + (field[n++] - '0');
        if (n == 0 || n > 3 || value > 255) return false;
        ++parts;
        field.remove_prefix(n);
        if (field.empty()) return parts == 2;
        if (field.front() != '.') return false;
        field.remove_prefix(1);
    }
}

// A line of ours: an overlay IPv4 address, white space, and a ".quillmere" name.
bool written_by_us(std::string_view line) {
    if (!valid_utf8(line)) return false;
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; };
    std::size_t i = 0;
    while (i < line.size() && ws(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !ws(line[i])) ++i;
    const auto first = line.substr(start, i - start);
    while (i < line.size() && ws(line[i])) ++i;
    start = i;
    while (i < line.size() && !ws(line[i])) ++i;
    const auto second = line.substr(start, i - start);
    return overlay_address(first) && second.ends_with(".quillmere");
}

enum class Written { done, raced, failed };

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Writes the new text beside the file and renames it over, unless the file changed since
// `before` was taken; a file that can't be replaced (a mount of its own) is written in place.
Written replace(const std::string& real, const std::string& text, const struct stat* before, std::string& error) {
    const std::string temp = real + ".quillmere-" + std::to_string(::getpid());
    auto failed = [&](int err) {
        error = std::strerror(err);
        ::unlink(temp.c_str());
        return Written::failed;
    };
    ::unlink(temp.c_str());
    qm::files::File file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!file.valid()) return failed(errno);
    if (!write_all(file.get(), text)) return failed(errno);
    if (before) {
        if (::fchown(file.get(), before->st_uid, before->st_gid) != 0) return failed(errno);
        if (::fchmod(file.get(), before->st_mode & 07777) != 0) return failed(errno);
    }
    if (auto ec = qm::files::full_flush(file.get())) return failed(ec.value());
    struct stat now {};
    const bool exists = ::stat(real.c_str(), &now) == 0;
    if (exists != (before != nullptr) || (before && !same_file(*before, now))) {
        ::unlink(temp.c_str());
        return Written::raced;
    }
    if (::rename(temp.c_str(), real.c_str()) == 0) return Written::done;
    if (errno != EBUSY && errno != EXDEV) return failed(errno);
    ::unlink(temp.c_str());
    service::note(real + " can't be replaced (a mount of its own?): writing it in place");
    qm::files::File in_place(::open(real.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (!in_place.valid() || !write_all(in_place.get(), text)) return failed(errno);
    if (auto ec = qm::files::full_flush(in_place.get())) return failed(ec.value());
    return Written::done;
}

}  // namespace

std::string rewrite(std::string_view text, const quillmere_net::hosts::Table& entries) {
    const std::string_view eol = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
    std::string kept;
    std::optional<std::size_t> block_at;
    bool in_block = false;
    while (!text.empty()) {
        const std::size_t lf = text.find('\n');
        const std::string_view line = lf == std::string_view::npos ? text : text.substr(0, lf + 1);
        text.remove_prefix(line.size());
        std::string_view bare = line;
        if (bare.ends_with('\n')) bare.remove_suffix(1);
        if (bare.ends_with('\r')) bare.remove_suffix(1);
        if (bare.starts_with("# Quillmere names: begin")) {
            if (!block_at) block_at = kept.size();
            in_block = true;
            continue;
        }
        if (in_block && bare == quillmere_net::hosts::end_marker) {
            in_block = false;
            continue;
        }
        // Inside the block only our own lines go; a person's line stays where it stood.
        if (in_block && written_by_us(bare)) continue;
        kept.append(line);
    }
    if (entries.empty()) return kept;
    std::string block;
    block.append(quillmere_net::hosts::begin_marker).append(eol);
    for (const auto& e : entries)
        block.append(std::to_string(e.ip[0]) + "." + std::to_string(e.ip[1]) + "." + std::to_string(e.ip[2]) + "." +
                     std::to_string(e.ip[3]))
            .append("\t")
            .append(e.host)
            .append(eol);
    block.append(quillmere_net::hosts::end_marker).append(eol);
    if (block_at) {
        kept.insert(*block_at, block);
        return kept;
    }
    if (!kept.empty() && kept.back() != '\n') kept.append(eol);
    return kept + block;
}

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
        const std::string updated = names::rewrite(old, entries);
        if (updated == old) break;
        const Written w = replace(real, updated, exists ? &sb : nullptr, error);
        if (w == Written::raced) {
            // Someone else wrote the file meanwhile: never overwrite their change.
            if (!final) break;
            continue;
        }
        outcome = w == Written::done ? Outcome::written : Outcome::failed;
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
