// The bash completions the packages carry, run as bash runs them (bash-completion's own
// functions, the line split into COMP_WORDS), against the built programs: what each offers for a
// line, on the service's own folder and on one of the person's own with its devices, and that the
// words offered are the ones the program's --help lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "tests/support/checkout_dirs.h"
#include "tests/support/test_env.h"

namespace {

const std::string bash_completion = "/usr/share/bash-completion/bash_completion";

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::set<std::string> words_of(const std::string& text) {
    std::set<std::string> out;
    std::istringstream in(text);
    for (std::string w; in >> w;) out.insert(w);
    return out;
}

// What the completion function offers for `line` (completing its last word; a line ending in a
// blank completes an empty word).
std::set<std::string> offered(const std::string& script, const std::string& function, const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    if (line.empty() || line.back() == ' ') words.push_back("");
    std::string array;
    for (const auto& w : words) array += " " + quoted(w);
    const std::string path = "PATH=" + quoted(qm::test::buildPath("daemon/bin") + ":" +
                                             qm::test::buildPath("relay/program") + ":/usr/bin:/bin");
    const std::string command = "env -i " + path + " bash -c " +
                                quoted("source " + bash_completion + " && source " + quoted(script) +
                                       " && COMP_WORDS=(" + array + ") && COMP_CWORD=" +
                                       std::to_string(words.size() - 1) + " && COMP_LINE=" + quoted(line) +
                                       " && COMP_POINT=${#COMP_LINE} && " + function +
                                       " && printf '%s\\n' \"${COMPREPLY[@]}\"");
    auto ran = qm::test::shell(command);
    EXPECT_EQ(ran.exit_status, 0) << line << ": " << ran.output;
    return words_of(ran.output);
}

// The options a --help text lists: words at a line's start (after blanks) that begin with "--".
std::set<std::string> options_of(const std::string& help) {
    std::set<std::string> out;
    static const std::regex option(R"(^\s+(--[a-z-]+))");
    std::istringstream in(help);
    for (std::string l; std::getline(in, l);)
        if (std::smatch m; std::regex_search(l, m, option)) out.insert(m[1]);
    return out;
}

class Completion : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::ifstream(bash_completion)) GTEST_SKIP() << "needs bash-completion, which is not installed";
        QM_REQUIRE_PROGRAM("bash");
    }
};

TEST_F(Completion, QuillmeredOffersItsWordsAndTheFoldersDevices) {
    const std::string script = qm::test::sourcePath("daemon/quillmered.bash-completion");
    qm::test::TempDir dir;
    const std::string zeros(60, '0');
    std::ofstream(dir.file("peers.json"))
        << "{\"peers\":[{\"name\":\"Work Laptop\",\"public_key\":\"0a0b" << zeros
        << "\"},{\"name\":\"Phone\",\"public_key\":\"1415" << zeros << "\"}]}";
    const std::string d = dir.path();
    using S = std::set<std::string>;
    const S commands{"status", "peers", "role", "allow", "relay", "remove", "join", "install", "uninstall"};
    struct Case {
        std::string line;
        S words;
    };
    for (const auto& c : std::vector<Case>{
             {"quillmered ", commands},
             {"quillmered re", {"relay", "remove"}},
             {"quillmered --", {"--dir", "--hosts", "--log", "--version", "--help", "--generate-key", "--check-config",
                                "--check-grants"}},
             // The service's own folder is Quillmere Host's: no edit's words there, only where the edits work.
             {"quillmered role ", {}},
             {"quillmered relay ", {}},
             {"quillmered relay phone ", {}},
             {"quillmered allow ", {}},
             {"quillmered remove ", {}},
             {"quillmered relay --dir /var/lib/quillmere ", {}},
             {"quillmered role --dir " + d + " ", {"auto", "overseer", "never"}},
             {"quillmered role --dir " + d + " o", {"overseer"}},
             {"quillmered --dir " + d + " role auto ", {}},
             {"quillmered remove --dir " + d + " ", {"work-laptop", "phone"}},
             {"quillmered --dir " + d + " remove w", {"work-laptop"}},
             {"quillmered allow --dir " + d + " phone t", {"tcp:"}},
             {"quillmered allow --dir " + d + " ", {"work-laptop", "phone"}},
             {"quillmered relay --dir " + d + " ", {"allow", "refuse", "off", "work-laptop", "phone"}},
             {"quillmered relay --dir " + d + " phone ", {"on", "off"}},
             {"quillmered relay --dir " + d + " allow ", {}},
             {"quillmered join --", {"--dir", "--help", "--name"}},
             {"quillmered status --", {"--dir", "--help"}},
         }) {
        EXPECT_EQ(offered(script, "_quillmered", c.line), c.words) << c.line;
    }

    // The words and options it offers are the ones quillmered's help lists.
    auto help = qm::test::run({qm::test::buildPath("daemon/bin/quillmered"), "--help"});
    ASSERT_EQ(help.exit_status, 0) << help.output;
    S listed;
    static const std::regex command(R"((^  quillmered | \| )([a-z]+))");
    std::istringstream in(help.output);
    for (std::string l; std::getline(in, l);)
        if (l.rfind("  quillmered ", 0) == 0)
            for (std::sregex_iterator m(l.begin(), l.end(), command), end; m != end; ++m) listed.insert((*m)[2]);
    EXPECT_EQ(listed, commands) << help.output;
    for (const auto& option : offered(script, "_quillmered", "quillmered --"))
        EXPECT_NE(help.output.find(option), std::string::npos) << option << " is not in the help";
}

TEST_F(Completion, TheRelayOffersEveryOptionItsHelpLists) {
    const std::string script = qm::test::sourcePath("relay/quillmere-relay.bash-completion");
    auto help = qm::test::run({qm::test::buildPath("relay/program/quillmere-relay"), "--help"});
    ASSERT_EQ(help.exit_status, 0) << help.output;
    auto listed = options_of(help.output);
    ASSERT_GT(listed.size(), 20u) << help.output;
    EXPECT_EQ(offered(script, "_quillmere_relay", "quillmere-relay --"), listed);
    EXPECT_EQ(offered(script, "_quillmere_relay", "quillmere-relay --state-d"), std::set<std::string>{"--state-dir"});
    // An option that takes a number or an address offers nothing to pick from.
    EXPECT_EQ(offered(script, "_quillmere_relay", "quillmere-relay --port "), std::set<std::string>{});
}

}  // namespace
