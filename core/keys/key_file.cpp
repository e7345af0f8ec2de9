/*
 * Loads the node's private key from its file, or makes one when the file does not exist. A new key
 * goes into a temporary file that is flushed before a hard link gives it the final name, so a
 * reader of that name finds a complete key. The plain buffers that held the secret on the way are
 * wiped after use.
 */
#include "core/keys/key_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/keys/key_text.h"

namespace quillmere_net::keys {

namespace {

qm::files::Error system_error(int err) {
    return qm::files::Error{std::error_code(err, std::generic_category()), std::strerror(err)};
}

qm::files::Error invalid(std::string text) {
    return qm::files::Error{std::make_error_code(std::errc::invalid_argument), std::move(text)};
}

KeyResult load(const std::string& path) {
    KeyResult out;
    auto opened = qm::files::open_private(path);
    if (!opened.ok()) {
        out.error = opened.error;
        return out;
    }
    struct stat st {};
    if (fstat(opened.value->get(), &st) != 0) {
        out.error = system_error(errno);
        return out;
    }
    // 64 digits with a two-byte line ending make 66 bytes, the most that is taken; longer files
    // are refused before any read.
    if (st.st_size >= 67) {
        out.error = invalid("invalid network key length");
        return out;
    }
    // Read into a buffer we wipe ourselves: it holds the private key.
    char buf[67];
    std::size_t got = 0;
    while (got < sizeof buf) {
        ssize_t n = ::read(opened.value->get(), buf + got, sizeof buf - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            out.error = system_error(errno);
            qm::crypto::wipe(buf, sizeof buf);
            return out;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    // A full buffer means at least 67 bytes were there, so the limit holds even if the file grew
    // after fstat.
    if (got >= sizeof buf) {
        qm::crypto::wipe(buf, sizeof buf);
        out.error = invalid("invalid network key length");
        return out;
    }
    auto key = unhex32(std::string_view(buf, got));
    qm::crypto::wipe(buf, sizeof buf);
    if (!key) {
        out.error = invalid("invalid network key");
        return out;
    }
    out.key = NodeKey(*key);
    qm::crypto::wipe(key->data(), key->size());
    return out;
}

}  // namespace

KeyResult load_or_create_key(const std::string& path) {
    KeyResult loaded = load(path);
    // Any other error, such as bad content, is returned as it is, so an existing file is not
    // replaced by a new key.
    if (loaded.key || loaded.error.code != std::errc::no_such_file_or_directory) return loaded;

    Key32 secret{};
    qm::crypto::random_bytes(secret);
    // X25519 clamping: clears the low three bits, clears the top bit and sets the one below it.
    secret[0] &= 248;
    secret[31] &= 127;
    secret[31] |= 64;
    NodeKey key(secret);
    qm::crypto::wipe(secret.data(), secret.size());
    std::string temp = path + ".new-" + hex(key.public_key());

    KeyResult out;
    // O_EXCL refuses a name that is already there, and the public key in the name keeps two
    // processes from sharing a temporary file.
    qm::files::File file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!file.valid()) {
        out.error = system_error(errno);
        return out;
    }
    auto fail = [&](int err) {
        ::unlink(temp.c_str());
        out.error = system_error(err);
        return out;
    };
    // The umask may have taken bits away; the file must be exactly 0600.
    if (fchmod(file.get(), 0600) != 0) return fail(errno);
    std::string text = hex(key.bytes());
    std::size_t put = 0;
    while (put < text.size()) {
        ssize_t n = ::write(file.get(), text.data() + put, text.size() - put);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            qm::crypto::wipe(text.data(), text.size());
            return fail(err);
        }
        put += static_cast<std::size_t>(n);
    }
    qm::crypto::wipe(text.data(), text.size());
    if (auto ec = qm::files::full_flush(file.get())) return fail(ec.value());
    // Unlike rename, link fails with EEXIST when the name is taken, so a key that another process
    // put there survives.
    if (::link(temp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        // Another process made the key at the same moment: its key is the one.
        if (err == EEXIST) return load(path);
        out.error = system_error(err);
        return out;
    }
    ::unlink(temp.c_str());
    out.key = std::move(key);
    return out;
}

}  // namespace quillmere_net::keys
