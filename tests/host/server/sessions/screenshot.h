// A picture of a whole test display for a person to open after the run: taken into the test's
// folder (which goes with the test) and copied to the pictures kept for a person
// (keptPicturePath), which is printed.
#pragma once

#include "tests/support/checkout_dirs.h"
#include "tests/support/test_env.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace qm::test {

// The picture `file` copied to the kept picture `name`, whose path is printed and returned.
inline std::string keepPicture(const std::string& file, const std::string& name) {
    const auto kept = keptPicturePath(name);
    std::error_code ignored;
    std::filesystem::copy_file(file, kept, std::filesystem::copy_options::overwrite_existing, ignored);
    std::printf("screenshot: %s\n", kept.c_str());
    return kept;
}

// The root window of `display` (":N") into `file`, kept as the picture `name`; returns `file`.
inline std::string keepScreenshot(const std::string& display, const std::string& file, const std::string& name) {
    shell("DISPLAY=" + display + " import -window root " + file);
    keepPicture(file, name);
    return file;
}

// A part of a picture file as raw RGB bytes (ImageMagick), read through the file `scratch`; empty
// when it cannot be read.
inline std::vector<unsigned char> picturePart(const std::string& png, int x, int y, int width, int height,
                                              const std::string& scratch) {
    std::vector<unsigned char> rgb;
    if (run({"convert", png, "-crop", std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(x) + "+" +
                                          std::to_string(y), "-depth", "8", "rgb:" + scratch})
            .exit_status != 0)
        return rgb;
    std::ifstream file(scratch, std::ios::binary);
    rgb.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return rgb;
}

// The pixels of `now` that differ from `before` (parts of one size) by 60 or more in a channel,
// by their luma: light (over 170) and dark (under 60). What an icon drew onto a bar.
struct ChangedPixels {
    int light = 0, dark = 0;
};
inline ChangedPixels changedPixels(const std::vector<unsigned char>& before, const std::vector<unsigned char>& now) {
    ChangedPixels changed;
    if (now.size() != before.size()) return changed;
    for (std::size_t i = 0; i + 2 < now.size(); i += 3) {
        int change = 0;
        for (int c = 0; c < 3; ++c) change = std::max(change, std::abs(int(now[i + c]) - int(before[i + c])));
        if (change < 60) continue;
        const int luma = (299 * now[i] + 587 * now[i + 1] + 114 * now[i + 2]) / 1000;
        changed.light += luma > 170 ? 1 : 0;
        changed.dark += luma < 60 ? 1 : 0;
    }
    return changed;
}

}  // namespace qm::test
