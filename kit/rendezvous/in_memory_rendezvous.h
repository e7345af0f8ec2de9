// A note board inside the process, for callers of the rendezvous contracts that want contents
// they can inspect. Notes are named and sealed exactly as on the shared board. The rendezvous
// operations first wait `delay` on the continuous clock (imitating a slow store); the board
// operations answer at once. Runs on its caller's executor, one step at a time.
#pragma once

#include "kit/rendezvous/rendezvous.h"

namespace qm::rendezvous {

class InMemoryRendezvous final : public Rendezvous, public NoteBoard {
public:
    explicit InMemoryRendezvous(runtime::Duration delay = runtime::Duration::zero()) : delay_(delay) {}

    const std::map<std::string, Bytes>& storedRecords() const { return records_; }

    runtime::Task<Result<Done>> publish(Presence presence, std::vector<PresenceSecret> secrets) override;
    runtime::Task<Result<std::optional<Presence>>> presence(PresenceSecret secret) override;
    runtime::Task<Result<Done>> knock(Knock knock, PresenceSecret secret) override;
    runtime::Task<Result<std::vector<std::pair<PresenceSecret, Knock>>>> knocks(
        std::vector<PresenceSecret> secrets) override;

    runtime::Task<Result<std::map<std::string, Bytes>>> allNotes() override;
    runtime::Task<Result<Done>> write(std::map<std::string, Bytes> notes) override;
    runtime::Task<Result<bool>> create(std::string name, Bytes note) override;
    runtime::Task<Result<Done>> remove(std::vector<std::string> names) override;

private:
    runtime::Task<void> wait();

    runtime::Duration delay_;
    std::map<std::string, Bytes> records_;
};

}  // namespace qm::rendezvous
