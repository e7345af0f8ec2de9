// How files handed to the host reach a phone: the popover's drops, and the file manager's URL
// (which any local program could open, so the person confirms those first). The hand-in waits
// briefly for a phone when none is connected, asks which phone when several are, and gives the
// files to the outgoing transfers; with no phone it says why nothing can be sent.
// Main executor only; the dialogs answer through callbacks on it.
#pragma once

#include "kit/runtime/executor.h"
#include "kit/runtime/task.h"
#include "kit/transfers/outgoing_transfers.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm::transfers {

// What the hand-in asks of the host: the phones that can take files now, the names of the
// connected devices (one per device) and this computer's name.
struct HandInHost {
    std::function<std::vector<FileReceivingPhone>()> phones;
    std::function<std::vector<std::string>()> connectedNames;
    std::function<std::string()> computerName;
};

// A question or notice for the person. `answer` gets the button's index (0: the first, the
// default action), or, for the phone choice, the chosen phone's index; none for Cancel.
struct HandInDialog {
    enum class Kind { confirm, choosePhone, noPhone };
    Kind kind = Kind::confirm;
    std::string title;
    std::string message;
    std::vector<std::string> choices;  // the phones' names (choosePhone)
};

class HandIn {
public:
    using Present = std::function<void(const HandInDialog&, std::function<void(std::optional<std::size_t>)> answer)>;
    static constexpr int phoneWaits = 25;
    static constexpr runtime::Duration phoneWaitStep = std::chrono::milliseconds(200);
    static constexpr runtime::Duration waitWindow = std::chrono::seconds(20);

    HandIn(runtime::Executor& executor, std::shared_ptr<OutgoingTransfers> transfers, HandInHost host);

    // Shows the dialogs; without one every question counts as declined and notices go unseen.
    void setPresenter(Present present) { present_ = std::move(present); }

    // Sends the files (absolute paths) to a phone. `confirm`: they came from outside the
    // host's own windows, so the person sees what is being sent where, and agrees, first.
    void sendFiles(std::vector<std::string> paths, bool confirm);

    // The texts the dialogs show.
    static HandInDialog confirmation(const std::vector<std::string>& paths, const std::optional<std::string>& phone);
    static HandInDialog phoneChoice(const std::vector<std::string>& paths, const std::vector<FileReceivingPhone>& phones);
    static HandInDialog noPhone(const std::vector<std::string>& connectedNames, const std::string& computerName);
    // "A", "A and B", "A, B, and C".
    static std::string joined(const std::vector<std::string>& names);

private:
    static runtime::Task<void> run(std::weak_ptr<OutgoingTransfers> transfers, HandIn* self, std::vector<std::string> paths,
                                   bool confirm);
    runtime::Task<std::optional<std::size_t>> ask(HandInDialog dialog);
    std::optional<FileReceivingPhone> current(const std::string& device) const;

    runtime::Executor& executor_;
    std::shared_ptr<OutgoingTransfers> transfers_;
    HandInHost host_;
    Present present_;
    std::optional<runtime::ContinuousTime> firstMiss_;  // the first hand-in that found no phone
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace qm::transfers
