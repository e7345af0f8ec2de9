#include "platform/install_location/install_location.h"

#include <sys/stat.h>

#include <filesystem>

namespace qm::install {

bool isInRootOwnedPrefix(const std::string& path) {
    std::error_code error;
    std::filesystem::path current = std::filesystem::canonical(path, error);
    if (error) return false;
    while (true) {
        struct stat info {};
        if (::lstat(current.c_str(), &info) != 0) return false;
        if (info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
        if (current == current.root_path()) return true;
        current = current.parent_path();
    }
}

bool isInstalledInApplications() { return isInRootOwnedPrefix("/proc/self/exe"); }

bool onlyRootChanges(const std::string& folder) {
    std::error_code error;
    std::filesystem::path current = std::filesystem::canonical(folder, error);
    if (error) return false;
    bool above = false;
    while (true) {
        struct stat info {};
        if (::lstat(current.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != 0) return false;
        const bool othersWrite = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        if (othersWrite && !(above && (info.st_mode & S_ISVTX))) return false;
        if (current == current.root_path()) return true;
        current = current.parent_path();
        above = true;
    }
}

}  // namespace qm::install
