// The privileged step of an update: run as root (through pkexec), it copies the package the
// updater downloaded into a folder only root can change, checking the copy's size, SHA-256 and
// signature against the release as it is made, and hands only that copy to the installer. So a
// package changed in the person's own cache between the updater's check and the install, maybe
// hours later, is never installed. One call per process; blocking.
#pragma once

#include "kit/updates/update_feed.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qm::host::update_install {

struct Request {
    std::filesystem::path package;  // absolute: the updater's download
    updates::Release release;       // its size, sha256 and packageSignature count here
    crypto::Key32 key;
};

// The command line: --size N --sha256 HEX --signature BASE64 --key BASE64 [--] PACKAGE. Nothing,
// and why in `problem`, when it is not one.
std::optional<Request> readArguments(const std::vector<std::string>& arguments, std::string& problem);

struct Setup {
    // The folder the copy is made in; created when missing (its parent too).
    std::filesystem::path spool = "/var/cache/quillmere/updates";
    // The installer; the copy's path follows these words.
    std::vector<std::string> installer{"/usr/bin/apt-get", "install", "-y"};
    // The person who asked (pkexec's PKEXEC_UID): the package is opened with their rights and
    // must be theirs. Nothing: the caller's own.
    std::optional<uid_t> requester;
};

// The setup as pkexec leaves the environment; a test run (never through pkexec, which clears
// the environment) may name another spool and installer with QUILLMERE_UPDATE_SPOOL and
// QUILLMERE_UPDATE_APT.
Setup setupFromEnvironment();

// Copies, checks and installs; the exit status: the installer's, or 1 with one line on standard
// error saying why nothing was installed. The copy is removed afterwards either way.
int install(const Request& request, const Setup& setup);

}  // namespace qm::host::update_install
