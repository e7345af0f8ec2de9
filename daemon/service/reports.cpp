/*
 * Turns what a turn of the node brought into log lines and hands passed-on answers back to the
 * service loop, which merges and saves them through keep_heard.
 */
#include "daemon/service/reports.h"

#include "daemon/engine_node/engine_node.h"
#include "daemon/memory/service_memory.h"
#include "daemon/service/log.h"

namespace quillmered::service {
namespace qd = quillmere_net::daemon;

std::vector<Answer> log_paths(const std::vector<quillmere_net::node::Event>& events,
                              const std::vector<qd::PeerEntry>& peers, qd::PathLog& log) {
    std::vector<Answer> answers;
    for (const auto& e : events) {
        // Such an event is collected as an answer and still goes through the path log below.
        if (e.kind == quillmere_net::node::Event::Kind::service) answers.push_back(Answer{e.allowed, e.at});
        if (auto sentence = log.line(qd::path_log_event(e), peers)) say(*sentence);
    }
    return answers;
}

bool keep_heard(const std::vector<Answer>& answers, std::optional<Answer>& known, const std::string& service_path,
                std::uint64_t now) {
    if (answers.empty()) return false;
    if (!qd::merge_answers(known, answers, now)) return false;
    if (!qd::ServiceMemory::save(known, service_path))
        say("couldn't keep the owner's answer about Quillmere's service in " + service_path +
            "; it is asked for again after a restart");
    // True even when saving failed: the answer in memory has changed, and the caller must act on
    // it now.
    return true;
}

void log_knocks(int count) {
    if (count != 0) say(std::to_string(count) + " device(s) knocked; calling the addresses they left");
}

void StatusWrites::after(const std::optional<std::string>& failure) {
    // Only a change of state speaks: fail, fail, success, success gives two lines, one at the
    // first failure and one at the first success.
    if (failure && !failing_)
        say("can't write status.json (" + *failure +
            "); \u201cquillmered status\u201d shows an old report until it can again");
    else if (!failure && failing_)
        say("status.json is written again");
    failing_ = failure.has_value();
}

}  // namespace quillmered::service
