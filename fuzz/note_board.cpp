// What another computer can put on the shared note board folder: file names (read back as note
// names, which must spell back to the same file and never leave the folder) and account member
// records, read as the account network reads every note (half the inputs are sealed first, so
// that the JSON reader behind the seal is reached). A member taken must satisfy the card rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "kit/rendezvous/account_network.h"
#include "kit/rendezvous/directory_note_board.h"

using namespace qm::rendezvous;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto name = DirectoryNoteBoard::noteName(text)) {
        auto file = DirectoryNoteBoard::fileName(*name);
        if (!file || *file != text) std::abort();
    }
    if (auto file = DirectoryNoteBoard::fileName(text)) {
        if (file->find('/') != std::string::npos || file->front() == '.') std::abort();
        if (DirectoryNoteBoard::noteName(*file) != std::string(text)) std::abort();
    }

    static const PresenceSecret key = *PresenceSecret::make(Bytes(32, 0x3C));
    std::span<const std::uint8_t> bytes(data, size);
    Bytes note(bytes.begin(), bytes.end());
    if (size > 0 && (data[0] & 1)) note = *key.sealJSON(bytes, AccountNetwork::memberKind);
    std::map<std::string, Bytes> notes{{std::string(AccountNetwork::markerName), note}};
    if (auto member = key.open<AccountMember>(note, AccountNetwork::memberKind))
        notes[AccountNetwork::recordName(member->publicKey, key)] = note;
    notes[std::string(40, 'a')] = note;
    for (const auto& peer : AccountNetwork::members(notes, key, Bytes(32, 1), qm::coding::Date{1e9})) {
        if (peer.publicKey.size() != 32 || peer.name.empty() || peer.name.size() > 256) std::abort();
    }
    return 0;
}
