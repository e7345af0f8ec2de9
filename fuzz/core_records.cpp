// The core's JSON records as other programs and files hand them over: the first byte picks the
// record table, the rest is its text. Every reader must either refuse with a positioned error
// or give a value, whatever the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/config/node_config.h"
#include "core/grants/membership.h"
#include "core/grants/records.h"
#include "core/json/reader.h"
#include "core/json/socket_address.h"
#include "core/json/value.h"

namespace json = quillmere_net::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 6) {
        case 0: {
            auto value = json::parse_value(text);
            if (!value.ok()) (void)value.error.text();
            (void)json::read_text(text, [](json::Reader& r) { r.skip(); });
            break;
        }
        case 1: {
            auto config = quillmere_net::config::read_json_config(text);
            if (!config.ok()) (void)config.error.text();
            (void)quillmere_net::config::config_from_json(text);
            break;
        }
        case 2: {
            auto file = quillmere_net::membership::GrantsFile::parse(text);
            if (file.file) (void)file.file->members(1'700'000'000);
            else if (file.error.empty()) std::abort();  // a refusal always says why
            break;
        }
        case 3: {
            auto request = quillmere_net::grant_book::read_request(text);
            if (!request.ok()) (void)request.error.text();
            break;
        }
        case 4:
            (void)json::parse_socket_address(text);
            (void)json::parse_ip_address(text);
            break;
        case 5:
            (void)json::read_text(text, [](json::Reader& r) {
                r.map([](json::Reader& e, std::string) {
                    if (e.peek_ws() == '[') e.list([](json::Reader& i) { (void)i.address(); });
                    else (void)e.unsigned_int(65535, "u16");
                });
            });
            break;
    }
    return 0;
}
