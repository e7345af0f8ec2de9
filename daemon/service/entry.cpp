/*
 * Takes the command line apart in a fixed order, and whatever can be answered at once returns an
 * exit status before the service folder is touched. main_entry looks at the first argument for a
 * command word; when it is an option instead, the remaining arguments are walked and checked
 * before an option's value is used. Only a line that is empty or holds service options gets as far
 * as the log, the folder, the key, the stop signals and the control socket, in that order, and
 * then serve(), which runs the daemon.
 */
#include "daemon/service/entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "constants/build_version.h"
#include "core/daemon_config/daemon_config.h"
#include "core/grants/membership.h"
#include "core/keys/key_file.h"
#include "core/keys/key_text.h"
#include "core/keys/node_key.h"
#include "daemon/cli/cli.h"
#include "daemon/join/command.h"
#include "daemon/service/control_socket.h"
#include "daemon/service/install.h"
#include "daemon/service/log.h"
#include "daemon/service/serve.h"
#include "daemon/service/service_folder.h"
#include "platform/files/files.h"
#include "platform/files/service_paths.h"

namespace quillmered::service {
namespace qd = quillmere_net::daemon;

namespace {

const char* usage_line =
    ". Usage: quillmered [--dir <folder>] [--hosts <file>] [--log <file>] | install | uninstall | join | status | peers | role | "
    "allow | relay | remove | --version | --generate-key | --check-config <file> | --check-grants <file>";

// Doesn't return, which lets main_entry use it in a branch that leaves `i` unset.
[[noreturn]] void usage_failure(const std::string& named) { refuse("can't use \"" + named + "\"" + usage_line); }

// The lead byte gives the length of a character and each byte after it must have the form
// 10xxxxxx. For E2 82 AC, E2 >> 4 is 14, so the length is 3 and two continuation bytes are
// checked; a lone 82 matches no lead form, gets length 0 and fails. A character cut off by the end
// of the string fails too.
bool valid_utf8(const std::string& s) {
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += len;
    }
    return true;
}

// The options that take the next argument as their value. main_entry steps over two arguments for
// these, so a new option with a value has to be added here as well as read through option().
bool value_option(const std::string& a) {
    return a == "--dir" || a == "--hosts" || a == "--log" || a == "--check-config" || a == "--check-grants";
}

// When an option is given twice the first one counts. The search starts after the program's path
// and stops one short of the end, so there is a value to return for each match.
std::optional<std::string> option(const std::vector<std::string>& args, const std::string& name) {
    for (std::size_t i = 1; i + 1 < args.size(); ++i)
        if (args[i] == name) return args[i + 1];
    return std::nullopt;
}

// Read in binary so that the parser gets the file's exact bytes. An empty file comes back as an
// empty string and is left to the parser to judge.
std::string read_or_fail(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) refuse("can't read " + path + ": " + std::strerror(errno));
    std::stringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) refuse("can't read " + path + ": " + std::strerror(errno));
    return buffer.str();
}

int check_grants(const std::string& path) {
    const std::string text = read_or_fail(path);
    auto parsed = quillmere_net::membership::GrantsFile::parse(text);
    if (!parsed.file) refuse(parsed.error);
    // Membership is worked out for the present moment, so the same file can list different devices
    // on another day.
    auto members = parsed.file->members(wall_seconds());
    std::cout << "ok: the grants let " << members.size() << " device(s) onto this machine's private network\n";
    for (const auto& m : members) {
        std::string ports;
        for (const auto& p : m.ports) ports += (ports.empty() ? "" : " ") + p;
        // An empty port list means no restriction, not no access, and is spelled out so that it
        // isn't misread.
        if (m.ports.empty()) ports = "every port";
        std::cout << "  " << m.key << " " << cli::shown(m.name) << " (" << cli::shown(ports) << ", "
                  << (m.expires ? "until " + std::to_string(*m.expires) : std::string("no end date")) << ")\n";
    }
    return 0;
}

// Describes the relay setting in two parts: what was answered and when, and whether it takes
// effect on this machine. With no answer on record, the older relay_allowed flag decides the
// second part.
std::string relay_text(const qd::DaemonConfig& c) {
    if (!c.service) {
        std::string t = "not answered";
        if (c.relay_allowed && !c.home_only && !c.service_off_here) t += ", used as before";
        return t;
    }
    const auto& a = *c.service;
    std::string answer = a.allowed ? "allowed" : "not allowed";
    // An answer counts only if it is newer than the local switch-off: with the switch-off at 90 an
    // answer at 100 is used, while with both at 100 it isn't. home_only overrules either.
    bool used = a.allowed && !c.home_only && (!c.service_off_here || *c.service_off_here < a.at);
    return answer + " at " + std::to_string(a.at) + ", " + (used ? "used" : "not used") + " here";
}

int check_config(const std::string& path) {
    const std::string text = read_or_fail(path);
    auto parsed = qd::parse(text);
    if (!parsed.ok()) refuse("bad config: " + parsed.error);
    const auto& c = *parsed.config;
    std::size_t own = 0;
    for (const auto& p : c.peers) own += p.own ? 1 : 0;
    std::cout << "ok: " << c.peers.size() << " paired devices, role " << cli::shown(c.role) << "; relay "
              << relay_text(c) << "; " << own << " of the owner's own\n";
    return 0;
}

// The private half is printed to standard output as well, so whoever runs this decides where it
// ends up.
int generate_key() {
    auto key = quillmere_net::keys::NodeKey::generate();
    std::cout << "private_key " << quillmere_net::keys::hex(key.bytes()) << "\n"
              << "public_key " << quillmere_net::keys::hex(key.public_key()) << "\n";
    return 0;
}


// `quillmered join`, with the terminal's standard streams.
cli::Error run_join(const cli::Folder& folder, const std::optional<std::string>& invite,
                    const std::optional<std::string>& name, std::ostream& out) {
    // Handed to cli::run as a function, which keeps the terminal out of the command-line tool. The
    // last argument tells join whether standard input is a terminal or a pipe or file.
    return join::run({folder.path, folder.named}, invite, name, out, std::cerr, std::cin, ::isatty(STDIN_FILENO) == 1);
}

}  // namespace

int main_entry(const std::vector<std::string>& args) {
    // Checked ahead of everything else because later branches print arguments back in their
    // messages.
    for (std::size_t i = 1; i < args.size(); ++i)
        if (!valid_utf8(args[i])) refuse("arguments must be UTF-8 text");
    if (args.size() >= 2) {
        const std::string& command = args[1];
        static const char* const cli_words[] = {"join", "status", "peers", "role", "allow", "relay", "remove"};
        for (const char* w : cli_words)
            if (command == w) {
                // The program's path is dropped, so the command word becomes element 0 of what the
                // tool receives.
                std::vector<std::string> words(args.begin() + 1, args.end());
                auto error = cli::run(words, std::cout, run_join);
                std::cout.flush();
                if (error) {
                    std::cerr << "quillmered " << command << ": " << *error << "\n";
                    return 1;
                }
                return 0;
            }
        if (command == "--complete") {
            // For the bash completion, which asks the program so that the two never disagree.
            for (const auto& w : cli::complete(std::vector<std::string>(args.begin() + 2, args.end())))
                std::cout << w << "\n";
            return 0;
        }
        if (command == "--help" || command == "-h") {
            std::cout << cli::program_usage() << "\n";
            return 0;
        }
        if (command == "install" || command == "uninstall") {
            // These change the system, so anything after the word is looked at first: a request
            // for help is answered and anything else refused before a unit is written.
            for (std::size_t k = 2; k < args.size(); ++k)
                if (args[k] == "--help" || args[k] == "-h") {
                    std::cout << cli::program_usage() << "\n";
                    return 0;
                }
            if (args.size() > 2) {
                std::cerr << "quillmered " << command << ": can't use \"" << args[2] << "\".\n"
                          << cli::program_usage() << "\n";
                return 1;
            }
            platform::Installer installer;
            char exe[4096];
            // readlink adds no terminating zero, so the string is built from the returned length.
            // If the link can't be read, the path the program was started with goes into the unit
            // instead.
            ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
            installer.program = n > 0 ? std::string(exe, static_cast<std::size_t>(n)) : args[0];
            auto error = command == "install" ? platform::install(installer) : platform::uninstall(installer);
            if (error) refuse(*error);
            std::cout << (command == "install" ? "quillmered: installed and started quillmered.service\n"
                                               : "quillmered: stopped and removed quillmered.service\n");
            return 0;
        }
        if (command == "--version") {
            std::cout << "quillmered " << qm::constants::build_version() << "\n";
            return 0;
        }
        std::size_t i;
        if (value_option(command)) {
            // An option that needs a value but ends the line is refused here; otherwise the walk
            // below begins at 3, past the option and its value.
            if (args.size() == 2) usage_failure(command);
            i = 3;
        } else if (command == "--generate-key") {
            i = 2;
        } else {
            usage_failure(command);
        }
        // Walks the rest of the line before acting on it, so an unknown word at the end stops a
        // command that began well. A request for help found on the way is answered at once.
        while (i < args.size()) {
            if (args[i] == "--help" || args[i] == "-h") {
                std::cout << cli::program_usage() << "\n";
                return 0;
            }
            if (args[i] == "--generate-key") {
                ++i;
            } else if (value_option(args[i])) {
                if (i + 1 >= args.size()) usage_failure(args[i]);
                i += 2;
            } else {
                usage_failure(args[i]);
            }
        }
        for (std::size_t k = 1; k < args.size(); ++k)
            if (args[k] == "--generate-key") return generate_key();
        // With both check options on the line, only the grants file is checked.
        if (auto file = option(args, "--check-grants")) return check_grants(*file);
        if (auto file = option(args, "--check-config")) return check_config(*file);
    }
    const auto dir_option = option(args, "--dir");
    const auto hosts_option = option(args, "--hosts");
    const auto log_option = option(args, "--log");
    const std::string dir = dir_option ? *dir_option : std::string(qm::paths::service_folder);
    // Stays empty when --dir is given without --hosts, and then no Names object is made and no
    // hosts file is passed to the service loop.
    std::optional<std::string> hosts;
    if (hosts_option) hosts = *hosts_option;
    else if (!dir_option) hosts = std::string(qm::paths::hosts_file);
    // As with the hosts file, a daemon on a folder of its own keeps the system's log alone.
    std::optional<std::string> log;
    if (log_option) log = *log_option;
    else if (!dir_option) log = std::string(qm::paths::log_file);
    // An empty --log value turns the log file off. A log that can't be opened is reported and the
    // daemon starts anyway.
    if (log && !log->empty())
        if (auto error = open_log_file(*log)) say("can't write the log " + *log + ": " + *error);

    // Comes before the key, which is kept inside this folder.
    if (auto refused = prepare_dir(dir)) fail(*refused);
    auto key = quillmere_net::keys::load_or_create_key(dir + "/" + std::string(qm::paths::key_file));
    if (!key.key) fail("can't create key: " + key.error.text);
    stop_on_signals::install();
    // Setting up the socket gives files to root and the service group, which takes root's rights;
    // under another user the daemon runs without a control socket.
    if (::geteuid() == 0) {
        // A daemon on its own folder keeps its control socket there, away from the system one.
        std::string control_folder = dir_option ? dir + "/control" : std::string(qm::paths::control_socket);
        // open_control_socket wants the folder and adds the socket's name itself, so the last part
        // of the system path is cut off.
        if (!dir_option) control_folder = control_folder.substr(0, control_folder.find_last_of('/'));
        if (auto error = open_control_socket(control_folder))
            say("no control socket (" + *error + "); restarting from a phone won't work");
    }
    std::optional<names::Names> names;
    if (hosts) names.emplace(*hosts);
    serve(dir, std::move(*key.key), std::move(names));
    return 0;
}

}  // namespace quillmered::service
