// What later launches and the file manager hand to the running program through the single
// instance's socket, a line each: "reopen" brings the program forward (the shell's reopen
// handler), "url <text>" sends the files the URL names; the URL the program was launched with goes
// the same way. The person confirms what goes where before anything is sent. Main thread only.
#pragma once

#include <memory>
#include <string>

class QSocketNotifier;

namespace qm::host::server {
struct ShellHooks;
}
namespace qm::host::services {
struct OutgoingParts;
}

namespace qm::host::app {

class SingleInstance;

class UrlHandIn {
public:
    // This user's one instance, before any thread or window: none when no safe place for its
    // socket exists or another could not be told. `handedOff` is set when another instance runs
    // and took `url` (or the word to show itself): this launch ends then.
    static std::unique_ptr<SingleInstance> claim(const std::string& url, bool& handedOff);

    // Listens on `instance` while it is the running one (null: nothing comes in).
    UrlHandIn(SingleInstance* instance, server::ShellHooks& shell, services::OutgoingParts* outgoing);
    ~UrlHandIn();
    UrlHandIn(const UrlHandIn&) = delete;
    UrlHandIn& operator=(const UrlHandIn&) = delete;

    // Sends the regular files `url` names, through the hand-in's dialogs.
    void take(const std::string& url);

private:
    void readLines();

    SingleInstance* instance_;
    server::ShellHooks& shell_;
    services::OutgoingParts* outgoing_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace qm::host::app
