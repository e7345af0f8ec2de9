// quillmere-presence: the board self-check and the account's join code by hand.
//   quillmere-presence check            checks the note board (the relay's, or the configured folder)
//   quillmere-presence account-code     prints this computer's "join my account" code
//   quillmere-presence join-account     joins the account of a code read from standard input
// Secrets live in the host's secret store ($XDG_DATA_HOME/quillmere/secrets).
#include <iostream>
#include <iterator>
#include <string>

#include "constants/build_version.h"
#include "host/network/presence/presence_seams.h"
#include "kit/rendezvous/shared_note_board.h"
#include "platform/secret_store/file_secret_store.h"

namespace {

constexpr const char* usage =
    "usage: quillmere-presence check | account-code | join-account\n"
    "  check          tries the note board step by step (the relay's, or the folder host.conf names)\n"
    "  account-code   prints this computer's \"join my account\" code\n"
    "  join-account   joins the account of a code read from standard input\n"
    "  --help, --version\n";

}  // namespace

int main(int argc, char** argv) {
    using namespace qm;
    const std::string command = argc == 2 ? argv[1] : "";
    if (command == "--help" || command == "-h") {
        std::cout << usage;
        return 0;
    }
    if (command == "--version") {
        std::cout << "quillmere-presence " << qm::constants::build_version() << "\n";
        return 0;
    }
    if (command != "check" && command != "account-code" && command != "join-account") {
        std::cerr << usage;
        return 2;
    }
    auto folder = secret_store::FileSecretStore::defaultDirectory();
    if (!folder) {
        std::cerr << "quillmere-presence: neither XDG_DATA_HOME nor HOME is set\n";
        return 1;
    }
    auto secrets = std::make_shared<secret_store::FileSecretStore>(*folder);
    if (command == "check") {
        auto board = host::configuredNoteBoard(secrets);
        const int status = host::runCloudCheck(*board, std::cout);
        // A step that ran out of time may still hold the board: its threads end here.
        board->close();
        return status;
    }
    if (command == "account-code") {
        auto text = host::accountJoinCode(*secrets);
        if (!text) {
            std::cerr << "quillmere-presence: the account's keys cannot be kept in the secret store\n";
            return 1;
        }
        std::cout << *text << '\n';
        return 0;
    }
    {
        const std::string input{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
        const auto problem = host::joinAccount(*secrets, input);
        if (!problem.empty()) {
            std::cerr << "quillmere-presence: " << problem << '\n';
            return 1;
        }
        return 0;
    }
}
