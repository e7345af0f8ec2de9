// The daemon's files, which other programs and people may write: the peer configuration, the
// status record of the previous run, the learned service answer, the knocks and the path
// memory. The first byte picks the file. Each reader refuses or gives a record; a record that
// is written back must read again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/daemon_config/daemon_config.h"
#include "daemon/memory/knocks.h"
#include "daemon/memory/path_memory.h"
#include "daemon/memory/service_memory.h"
#include "daemon/status/status.h"

namespace files = quillmere_net::daemon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 5) {
        case 0: {
            auto read = files::parse(text);
            if (!read.config) {
                if (read.error.empty()) std::abort();  // a refusal says why
                break;
            }
            const std::string written = files::write(*read.config);
            auto again = files::parse(written);
            if (!again.config) std::abort();
            (void)files::acting_on(*read.config, std::nullopt);
            break;
        }
        case 1: {
            auto read = files::Status::parse(text);
            if (read.status) {
                if (!files::Status::parse(read.status->text()).status) std::abort();
            } else if (read.error.empty()) {
                std::abort();
            }
            break;
        }
        case 2: {
            auto read = files::ServiceMemory::parse(text);
            if (read && !files::ServiceMemory::parse(files::ServiceMemory::text(*read))) std::abort();
            break;
        }
        case 3:
            (void)files::KnockFile::parse(text);
            break;
        case 4: {
            auto read = files::PathMemory::parse(text);
            if (read && !files::PathMemory::parse(read->text())) std::abort();
            break;
        }
    }
    return 0;
}
