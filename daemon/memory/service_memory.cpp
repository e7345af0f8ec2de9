/*
 * Turns the learned answer into a small JSON record and back, and decides which incoming answers
 * replace it. Loading treats every failure as nothing learned. Merging changes the caller's value
 * in memory and reports that it did; saving is left to the caller.
 */
#include "daemon/memory/service_memory.h"

#include "core/json/reader.h"
#include "core/json/writer.h"
#include "platform/files/files.h"

namespace quillmere_net::daemon {

constexpr std::size_t service_memory_limit = 4096;

std::string ServiceMemory::text(const std::optional<service::Answer>& answer) {
    json::Writer w;
    w.begin_object().key("learned");
    if (answer) service::write_answer(w, *answer);
    else w.null();
    w.end_object();
    return w.take();
}

// The outer optional says whether the text could be read, the inner one whether it held an answer;
// load folds both into one empty result.
std::optional<std::optional<service::Answer>> ServiceMemory::parse(std::string_view text) {
    std::optional<service::Answer> learned;
    const json::Field fields[] = {
        {"learned", false, [&](json::Reader& e) { learned = service::read_answer(e); }},
    };
    if (json::read_text(text, [&](json::Reader& r) { r.record("ServiceMemory", fields, json::Unknown::skip); }))
        return std::nullopt;
    return learned;
}

std::optional<service::Answer> ServiceMemory::load(const std::string& path) {
    auto file = qm::files::open_private(path);
    if (!file.ok()) return std::nullopt;
    auto bytes = qm::files::read_up_to(*file.value, service_memory_limit);
    if (!bytes.ok()) return std::nullopt;
    auto record = parse(*bytes.value);
    if (!record) return std::nullopt;
    return *record;
}

bool ServiceMemory::save(const std::optional<service::Answer>& answer, const std::string& path) {
    return !qm::files::replace_file(path, qm::files::with_extension(path, "new"), text(answer), 0600, true);
}

bool merge_answers(std::optional<service::Answer>& known, std::span<const service::Answer> answers,
                   std::uint64_t now) {
    bool changed = false;
    for (const service::Answer& a : answers) {
        // The first comparison guards the unsigned subtraction: with at = 90 and now = 100 the
        // difference would wrap to a huge number and a past answer would be skipped.
        if (a.at > now && a.at - now > answer_future_limit) continue;
        if (!known || service::newer(a, *known)) {
            known = a;
            changed = true;
        }
    }
    return changed;
}

}  // namespace quillmere_net::daemon
