// quillmere-presence: the board self-check and the account network key by hand.
//   quillmere-presence check                 checks the configured note board folder
//   quillmere-presence export-account-key    prints this computer's account network key
//   quillmere-presence import-account-key    reads a key printed elsewhere from standard input
// Secrets live in the host's secret store ($XDG_DATA_HOME/quillmere/secrets).
#include <iostream>
#include <iterator>
#include <string>

#include "host/presence/presence_seams.h"
#include "kit/rendezvous/directory_note_board.h"
#include "platform/secret_store/file_secret_store.h"

int main(int argc, char** argv) {
    using namespace qm;
    const std::string command = argc == 2 ? argv[1] : "";
    if (command == "check") {
        rendezvous::DirectoryNoteBoard board(rendezvous::DirectoryNoteBoard::configuredFolder());
        return host::runCloudCheck(board, std::cout);
    }
    if (command == "export-account-key" || command == "import-account-key") {
        auto folder = secret_store::FileSecretStore::defaultDirectory();
        if (!folder) {
            std::cerr << "quillmere-presence: neither XDG_DATA_HOME nor HOME is set\n";
            return 1;
        }
        secret_store::FileSecretStore secrets(*folder);
        if (command == "export-account-key") {
            auto text = host::exportAccountKey(secrets);
            if (!text) {
                std::cerr << "quillmere-presence: this computer holds no account network key yet\n";
                return 1;
            }
            std::cout << *text << '\n';
            return 0;
        }
        const std::string input{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
        const auto problem = host::importAccountKey(secrets, input);
        if (!problem.empty()) {
            std::cerr << "quillmere-presence: " << problem << '\n';
            return 1;
        }
        return 0;
    }
    std::cerr << "usage: quillmere-presence check | export-account-key | import-account-key\n";
    return 2;
}
