/*
 * Builds the link text and normalises arguments purely on bytes, without looking at the disk. The
 * two directions are separate: sendLink runs encodedPath over each path, while absolutePath undoes
 * percent-encoding with the help of hexValue. sendLink does not check what it is given, so
 * arguments go through absolutePath first and its empty results are dropped before the link is
 * built. No state is kept between calls.
 */
#include "file_manager/send_link.h"

#include "platform/crypto/digests.h"

namespace qm::file_manager {

namespace {

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string encodedPath(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (const char byte : path) {
        const auto c = static_cast<unsigned char>(byte);
        if (unreserved(c) || c == '/') {
            out.push_back(byte);
        } else {
            // A space, byte 0x20, becomes %20; a character of two UTF-8 bytes becomes two escapes.
            out.push_back('%');
            crypto::append_hex_upper(out, c);
        }
    }
    return out;
}

std::string sendLink(const std::vector<std::string>& paths) {
    std::string link = "quillmere-host://send";
    char separator = '?';
    for (const auto& path : paths) {
        link += separator;
        link += "file=" + encodedPath(path);
        separator = '&';
    }
    return link;
}

std::string absolutePath(std::string_view argument, std::string_view folder) {
    if (argument.empty()) return {};
    constexpr std::string_view scheme = "file://";
    if (argument.substr(0, scheme.size()) == scheme) {
        std::string_view rest = argument.substr(scheme.size());
        // "file:///a" or "file://localhost/a"; another host is not a file here.
        if (rest.substr(0, 9) == "localhost") rest.remove_prefix(9);
        if (rest.empty() || rest.front() != '/') return {};
        std::string path;
        for (std::size_t i = 0; i < rest.size(); ++i) {
            // An escape needs two characters after the sign: in "/a%2", i is 2 and i + 2 equals
            // the size 4, so the next branch refuses the link.
            if (rest[i] == '%' && i + 2 < rest.size()) {
                const int high = hexValue(rest[i + 1]), low = hexValue(rest[i + 2]);
                if (high < 0 || low < 0) return {};
                path.push_back(char(high * 16 + low));
                i += 2;
            } else if (rest[i] == '%') {
                return {};
            } else {
                path.push_back(rest[i]);
            }
        }
        // Tested after decoding, since %00 becomes a NUL only then, and a C-string reader would
        // cut the path there.
        if (path.find('\0') != std::string::npos) return {};
        return path;
    }
    if (argument.front() == '/') return std::string(argument);
    if (folder.empty() || folder.front() != '/') return {};
    std::string joined(folder);
    if (joined.back() != '/') joined.push_back('/');
    return joined + std::string(argument);
}

}  // namespace qm::file_manager
