// Session messages as the daemon reads them. Whatever reads must be written so that it reads
// back to the same text: the catalogue's canonical form is a fixed point.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "daemon/join/message.h"

using namespace quillmered::join;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto m = read_message({reinterpret_cast<const char*>(data), size});
    if (!m.ok()) {
        if (m.error().starts_with("unknown variant")) std::abort();  // such messages are taken in
        return 0;
    }
    const auto text = message_text(m.value());
    auto again = read_message(text);
    // Non-finite numbers are written as null, which an f64 field refuses; nothing else may fail.
    if (!again.ok()) {
        if (text.find("null") == std::string::npos) std::abort();
        return 0;
    }
    if (message_text(again.value()) != text) std::abort();
    return 0;
}
