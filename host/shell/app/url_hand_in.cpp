/*
 * Decides at launch whether this process becomes the running instance or passes its URL on, and
 * then turns lines from later launches into actions. claim() comes first; its result is given to
 * the constructor, whose notifier calls readLines() when a connection waits.
 */
#include "host/shell/app/url_hand_in.h"

#include "host/server/log/host_log.h"
#include "host/server/sessions/shell_hooks.h"
#include "host/shell/app/send_url.h"
#include "host/shell/app/single_instance.h"
#include "host/wiring/outgoing_service.h"
#include "kit/transfers/hand_in.h"

#include <QSocketNotifier>

namespace qm::host::app {

std::unique_ptr<SingleInstance> UrlHandIn::claim(const std::string& url, bool& handedOff) {
    handedOff = false;
    std::string problem;
    const auto socket = SingleInstance::socketPath(&problem);
    if (!socket) {
        hostLog("single instance: " + problem);
        return nullptr;
    }
    auto instance = std::make_unique<SingleInstance>(*socket);
    // Not running with no problem means that another instance holds the socket. If it does not
    // answer, the launch goes on with an instance that is not running, and the constructor then
    // listens to nothing.
    if (!instance->running() && instance->problem().empty()) {
        // Another instance runs: it takes the URL, or shows itself.
        if (SingleInstance::handOff(*socket, url.empty() ? "reopen" : "url " + url)) {
            handedOff = true;
            return nullptr;
        }
    }
    if (!instance->running()) hostLog("single instance: " + instance->problem());
    return instance;
}

UrlHandIn::UrlHandIn(SingleInstance* instance, server::ShellHooks& shell, services::OutgoingParts* outgoing)
    : instance_(instance), shell_(shell), outgoing_(outgoing) {
    if (!instance_ || !instance_->running()) return;
    notifier_ = std::make_unique<QSocketNotifier>(instance_->descriptor(), QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { readLines(); });
}

UrlHandIn::~UrlHandIn() = default;

void UrlHandIn::take(const std::string& url) {
    auto regular = regularFilesToSend(url, [](const std::string& line) { hostLog(line); });
    // The list can come back empty, and then no dialog opens.
    if (outgoing_ && !regular.empty()) outgoing_->handIn->sendFiles(std::move(regular), true);
}

void UrlHandIn::readLines() {
    instance_->acceptPending([this](const std::string& line) {
        if (line == "reopen") {
            if (shell_.reopenHandler) shell_.reopenHandler();
        } else if (line.rfind("url ", 0) == 0) {
            take(line.substr(4));
        }
    });
}

}  // namespace qm::host::app
