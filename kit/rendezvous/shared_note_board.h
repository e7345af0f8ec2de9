// A note board that the person's devices share, as the host uses it: the rendezvous and note
// board contracts, plus whether the board can be used now, a watch that tells of changes (the
// stand-in for the cloud's push), and the board self-check. The relay's board (RelayNoteBoard)
// is the one a person gets by default; a shared folder (DirectoryNoteBoard) serves tests and
// people who prefer one.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "kit/rendezvous/rendezvous.h"

namespace qm::rendezvous {

class SharedNoteBoard : public Rendezvous, public NoteBoard {
public:
    // Success, or unavailable with the reason, as last seen; never waits.
    virtual Result<Done> availability() const = 0;
    // Looks again (the relay's board asks the relay) and answers as availability() then does.
    virtual runtime::Task<Result<Done>> checkAvailability() = 0;
    // Whether phones away from home reach this board too (the relay's board: yes; a folder that
    // only the person's computers share: no).
    virtual bool reachesPhones() const = 0;
    // Starts (or restarts) the watch: `onChange` runs on a thread of the board's once per burst
    // of changes. Fails when the watch cannot be placed at all.
    virtual Result<Done> subscribeToChanges(std::function<void()> onChange) = 0;
    virtual void stopWatching() = 0;
    // Places a watch once and answers whether it held (a running watch keeps its handler).
    virtual runtime::Task<Result<Done>> proveWatch() = 0;
    // Removes the presence and knock notes of one secret.
    virtual runtime::Task<Result<Done>> removeRendezvousNotes(PresenceSecret secret) = 0;
    // Ends the board's work for its owner, who is going: the watch stops, a request under way is
    // given up and later ones fail at once, and no thread of the board runs once this returns.
    // Tasks awaiting a request may hold the board beyond its owner; they then find it closed.
    virtual void close() { stopWatching(); }
};

// The board self-check: availability, a test presence written and read back, a test knock
// written and read back, the watch placed, the test notes removed. The lines of every step that
// passed, or the first failure.
runtime::Task<Expected<std::vector<std::string>, RendezvousError>> selfCheck(SharedNoteBoard& board);

}  // namespace qm::rendezvous
