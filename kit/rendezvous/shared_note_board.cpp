/*
 * Exercises a board end to end through its public contract, writing test notes, reading them back
 * and removing them at the end. Each step awaits the one before, and the first error ends the run
 * and replaces the lines gathered so far.
 */
#include "kit/rendezvous/shared_note_board.h"

namespace qm::rendezvous {

runtime::Task<Expected<std::vector<std::string>, RendezvousError>> selfCheck(SharedNoteBoard& board) {
    std::vector<std::string> lines;
    if (auto available = co_await board.checkAvailability(); !available) co_return unexpected(available.error());
    lines.emplace_back("note board: available");

    // Record names are derived from the secret, so a fresh random one keeps the test notes apart
    // from those of real pairings.
    const auto secret = PresenceSecret::random();
    Presence written;
    written.meshCandidates = {"192.0.2.1:47021"};
    written.updated = coding::Date::now();
    std::vector<PresenceSecret> secrets{secret};
    if (auto published = co_await board.publish(written, secrets); !published) co_return unexpected(published.error());
    lines.emplace_back("presence: written");

    auto read = co_await board.presence(secret);
    if (!read) co_return unexpected(read.error());
    // A successful read may still hold no note, so the inner optional is tested before its
    // candidates are compared.
    if (!*read || (*read)->meshCandidates != written.meshCandidates) co_return unexpected(RendezvousError::badRecord());
    lines.emplace_back("presence: read back and opened");

    Knock test;
    test.candidates = {"198.51.100.7:47021"};
    test.nonce = coding::Uuid::random();
    test.sent = coding::Date::now();
    if (auto knocked = co_await board.knock(test, secret); !knocked) co_return unexpected(knocked.error());
    auto back = co_await board.knocks(secrets);
    if (!back) co_return unexpected(back.error());
    // The board leaves out missing and unopenable knocks without an error, so an empty list is a
    // failure here; the random nonce ties the knock to this run.
    if (back->empty() || !(back->front().second.nonce == test.nonce)) co_return unexpected(RendezvousError::badRecord());
    lines.emplace_back("knock: written, read back and opened");

    if (auto watched = co_await board.proveWatch(); !watched) co_return unexpected(watched.error());
    lines.emplace_back("push subscription: saved");

    if (auto removed = co_await board.removeRendezvousNotes(secret); !removed) co_return unexpected(removed.error());
    lines.emplace_back("test notes: deleted");
    co_return lines;
}

}  // namespace qm::rendezvous
