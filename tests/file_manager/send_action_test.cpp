// The file managers' "Send to Phone" actions end to end, each run as its file manager runs it
// (file_manager.py: Nemo's and Thunar's command lines with their quoting, Dolphin's service menu as
// KIO expands it, Nautilus's extension loaded with Nautilus's own module, a Nautilus script): the
// action's command with the selected file, quillmere-send, xdg-open and the shipped desktop
// entry's scheme handler, quillmere-host, which hands the link to the running host (the host
// driver as the single instance). The host asks, the person agrees, and a paired scripted phone
// receives the file whole.
#include "host/shell/app/send_url.h"
#include "tests/host/server/sessions/host_e2e_fixture.h"

#include <sys/stat.h>

#include <random>

namespace qm::test {
namespace {

namespace fs = std::filesystem;

std::string randomBytes(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    std::mt19937 generator(seed);
    for (auto& byte : bytes) byte = char(generator());
    return bytes;
}

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

class SendAction : public HostEndToEnd {};

TEST_F(SendAction, EachFileManagersActionHandsAFileToTheHostAndThePhoneReceivesItWhole) {
    for (const char* program : {"xdg-open", "xdg-mime", "sha256sum"}) QM_REQUIRE_PROGRAM(program);
    if (run({"/usr/bin/python3", "-c", "import gi; gi.require_version('GLib', '2.0')"}).exit_status != 0)
        GTEST_SKIP() << "needs the system's python3 with python3-gi";
    const std::string home = net->home.path();
    const std::string runtime = home + "/runtime";
    fs::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    net->extraEnvironment.push_back("XDG_RUNTIME_DIR=" + runtime);
    auto driver = net->driver({"--single-instance"});
    ASSERT_TRUE(driver->waitForText("driver: started")) << driver->transcriptText();
    ASSERT_EQ(driver->transcriptText().find("no single instance"), std::string::npos) << driver->transcriptText();

    Phone pocket(net->lan);
    pair(*driver, pocket, makeSeed(net->home, "Pocket", 7), "Pocket");
    ASSERT_TRUE(pocket.await("received", "welcome")) << pocket.transcript();
    pocket.send({{"phoneFeatures", {{"_0", {"files.receive", "files.resume"}}}}});
    ASSERT_TRUE(pocket.roundTrip(1)) << pocket.transcript();
    const fs::path received = fs::path(home) / "received";
    fs::create_directories(received);
    pocket.command({{"op", "saveFiles"}, {"folder", received.string()}});

    // The desktop as the person's: the shipped desktop entry handles quillmere-host: links, and
    // the programs are found by name (xdg-open looks for a scheme's handler where a display is
    // named; none is needed past it).
    const std::string environment =
        "env -i HOME=" + quoted(home) + " XDG_CONFIG_HOME=" + quoted(home + "/.config") +
        " XDG_DATA_HOME=" + quoted(home + "/.local/share") + " XDG_STATE_HOME=" + quoted(home + "/.local/state") +
        " XDG_RUNTIME_DIR=" + quoted(runtime) + " XDG_DATA_DIRS=/nonexistent DISPLAY=:999 LC_ALL=C.UTF-8 PATH=" +
        quoted(buildPath("file_manager") + ":" + buildPath("host/shell/app") + ":/usr/bin:/bin") + " ";
    fs::create_directories(fs::path(home) / ".local/share/applications");
    fs::copy_file(sourcePath("host/shell/app/app.quillmere.host.desktop"),
                  fs::path(home) / ".local/share/applications/app.quillmere.host.desktop");
    auto registered = shell(environment + "xdg-mime default app.quillmere.host.desktop x-scheme-handler/quillmere-host");
    ASSERT_EQ(registered.exit_status, 0) << registered.output;

    struct Row {
        std::string manager, action, name;
    };
    const std::vector<Row> rows = {
        {"nemo", "file_manager/menus/nemo/quillmere-send.nemo_action", "Nemo's report (draft).bin"},
        {"dolphin", "file_manager/menus/kde/quillmere-send.desktop", "Dolphin \u00e9t\u00e9 & more.bin"},
        {"nautilus", "file_manager/menus/nautilus/quillmere_send.py", "Nautilus $HOME 100%.bin"},
        {"thunar", "file_manager/menus/thunar/quillmere-send.uca.xml", "Thunar's \"quoted\" name.bin"},
        {"nautilus-script", "file_manager/menus/nautilus/send-to-phone", "-leading dash.bin"},
    };
    const fs::path selected = fs::path(home) / "Selected Files";
    fs::create_directories(selected);
    unsigned seed = 1;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.manager);
        const fs::path file = selected / row.name;
        const std::string bytes = randomBytes(180'000 + seed * 1000, seed);
        ++seed;
        std::ofstream(file, std::ios::binary) << bytes;
        auto ran = shell(environment + "/usr/bin/python3 " + quoted(sourcePath("tests/file_manager/file_manager.py")) + " " +
                             row.manager + " " + quoted(sourcePath(row.action)) + " " + quoted(file.string()) + " 2>&1",
                         60s);
        if (ran.exit_status == 77) {
            std::printf("SKIPPED the %s action: %s\n", row.manager.c_str(), ran.output.c_str());
            continue;
        }
        ASSERT_EQ(ran.exit_status, 0) << ran.output;

        // One link with the file, handed to the running host, which asks first.
        const auto link = driver->waitForText("driver: url ", 15s);
        ASSERT_TRUE(link) << driver->transcriptText();
        const auto url = link->substr(link->find("driver: url ") + 12);
        EXPECT_EQ(host::app::sendUrlFiles(url), std::vector<std::string>{file.string()}) << url;
        const auto asked = driver->waitForText("driver: dialog confirm Send \u201C" + row.name + "\u201D to Pocket? | Send | Don't Send");
        ASSERT_TRUE(asked) << driver->transcriptText();
        driver->writeLine("answer 0");

        const auto offer = pocket.await("received", "fileOffer");
        ASSERT_TRUE(offer) << pocket.transcript();
        const auto fields = (*offer)["message"]["fileOffer"];
        const std::string id = fields.value("id", "");
        EXPECT_EQ(fields.value("name", ""), row.name);
        EXPECT_EQ(fields.value("size", std::size_t(0)), bytes.size());
        pocket.command({{"op", "send"}, {"message", {{"fileOffset", {{"id", id}, {"offset", 0}}}}}});
        const auto got = pocket.await("fileReceived");
        ASSERT_TRUE(got) << pocket.transcript();
        EXPECT_EQ((*got)["bytes"], bytes.size());
        EXPECT_EQ((*got)["contiguous"], true);
        EXPECT_EQ((*got)["sha256"], shell("sha256sum " + quoted(file.string())).output.substr(0, 64));
        EXPECT_EQ(readAll(received / row.name), bytes) << "the phone's copy differs";
        pocket.command({{"op", "send"}, {"message", {{"fileResult", {{"id", id}}}}}});
    }
    // Each hand-in was one link of one file, as the host's log says.
    std::size_t handed = 0;
    const auto transcript = driver->transcriptText();
    for (auto at = transcript.find("file manager: 1 item(s) to send"); at != std::string::npos;
         at = transcript.find("file manager: 1 item(s) to send", at + 1))
        ++handed;
    EXPECT_GE(handed, 4u) << transcript;
    EXPECT_EQ(transcript.find("is not a regular file"), std::string::npos) << transcript;
}

}  // namespace
}  // namespace qm::test
