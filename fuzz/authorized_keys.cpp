// A public-key line a device sends to be installed, and the authorized_keys contents already on
// this computer: the input is the line, then a NUL byte, then the contents (all line, no
// contents, when there is no NUL). An accepted line must come out as one printable line of an
// allowed type that is accepted again as the same key; adding it must append exactly that line
// and refuse the same key a second time; marking and removing must agree on which lines are a
// device's.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kit/channel/authorized_keys.h"

namespace AK = qm::channel::AuthorizedKeys;

namespace {

constexpr std::string_view marker = "quillmere-device-0123abcd";

bool printable(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\0');
    const std::string_view line = input.substr(0, split);
    const std::string_view contents = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

    (void)AK::keyPart(contents);
    (void)AK::sameKey(line, contents);
    (void)AK::isMarkedWithPrefix(line, "quillmere-device-");

    if (auto removed = AK::removing(marker, contents)) {
        check(removed->size() < contents.size());
        std::size_t start = 0;
        for (;;) {
            const std::size_t end = removed->find('\n', start);
            check(!AK::isMarked(std::string_view(*removed).substr(start, end - start), marker));
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }

    const auto valid = AK::validated(line);
    const auto added = AK::adding(line, contents);
    if (!valid) {
        check(!added);
        return 0;
    }
    check(printable(*valid));
    const std::string_view type = std::string_view(*valid).substr(0, valid->find(' '));
    check(AK::allowedTypes().contains(std::string(type)));
    const auto key = AK::keyPart(*valid);
    check(key && valid->starts_with(*key));
    const auto again = AK::validated(*valid);
    check(again && AK::keyPart(*again) == key);

    const auto marked = AK::marking(*valid, marker);
    check(marked && AK::isMarked(*marked, marker) && AK::sameKey(*marked, *valid));
    const auto unmarked = AK::removing(marker, *marked + "\n");
    check(unmarked && unmarked->empty());

    if (added) {
        check(added->starts_with(contents) && added->ends_with(*valid + "\n"));
        check(added->size() <= contents.size() + valid->size() + 2);
        check(!AK::adding(line, *added));  // the key is in the file now
    }
    return 0;
}
