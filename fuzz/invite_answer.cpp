// What the target computer's host answers an SSH invite with, as the administrator's computer
// reads it from ssh's output: an object of four optional members. Whatever is read writes back
// to a text that reads as the same answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "host/linking/invite_requests/invite_requests.h"

using qm::host::invite_requests::Answer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto answer = Answer::fromJson(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!answer) return 0;
    if (Answer::fromJson(answer->json()) != answer) std::abort();
    return 0;
}
