// Files a phone sends to the host, through the host driver and the scripted phone: plain uploads
// into the Downloads folder, the refusals a phone hears, resumption after a lost connection and
// after a restart of the host, and a files permission withdrawn mid-upload.
#include "kit/coding/uuid.h"
#include "tests/host/server/sessions/host_e2e_fixture.h"

#include <sys/stat.h>

#include <map>
#include <random>
#include <set>

namespace qm::test {
namespace {

namespace fs = std::filesystem;

// The first text answers a refused fileStart and also uploads stopped when the permission is
// withdrawn. The second answers a refused fileOffer, whether the phone lacks the permission or the
// upload is already running.
constexpr std::string_view filesOff = "File transfers are turned off for this device.";
constexpr std::string_view offerUnavailable = "File transfer unavailable or already in progress.";

std::string newId() { return coding::Uuid::random().text(); }

// The same seed and size give the same bytes on each run. The unnamed stream is destroyed at the
// end of its statement, so the file is flushed and closed before the path is returned.
std::string randomFile(const TempDir& dir, const std::string& name, std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    std::mt19937 generator(seed);
    for (auto& byte : bytes) byte = char(generator());
    const auto path = dir.file(name);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// Asks the system's tool, so the expected digest comes from neither the phone nor the host. The
// digest is the first 64 characters of its output. The path goes between single quotes, so it must
// not contain one.
std::string sha256sum(const std::string& path) {
    const auto result = shell("sha256sum '" + path + "'");
    return result.output.substr(0, 64);
}

// The mask keeps the permission, set-id and sticky bits and drops the file type. A path that
// cannot be read gives 0, so a comparison with 0600 or 0700 fails instead of throwing.
unsigned modeOf(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? unsigned(info.st_mode & 07777) : 0;
}

// Starts a plain upload. One that is accepted gets no answer until its end, so tests see a
// fileResult early only for a refusal.
json fileStart(const std::string& id, const std::string& name, std::uint64_t size) {
    return {{"op", "send"}, {"message", {{"fileStart", {{"id", id}, {"name", name}, {"size", size}}}}}};
}
// Carries the same fields as fileStart but opens a resumable upload: the host answers with a
// fileOffset that says where to go on, or with a fileResult when it refuses.
json fileOffer(const std::string& id, const std::string& name, std::uint64_t size) {
    return {{"op", "send"}, {"message", {{"fileOffer", {{"id", id}, {"name", name}, {"size", size}}}}}};
}

// Gives each test a Downloads folder and a temporary folder under the host's home, and the helpers
// to send parts of files and look at what the host left on disk. Plain uploads are looked for with
// partials(), offered ones under partialUploads().
class FilesEndToEnd : public HostEndToEnd {
protected:
    void SetUp() override {
        HostEndToEnd::SetUp();
        // A skip raised in the base SetUp does not end this one, so it has to return here before
        // it uses what the base would have set up.
        if (IsSkipped()) return;
        downloads = fs::path(net->home.path()) / "Downloads";
        fs::create_directories(downloads);
        // A temporary folder of its own, on the Downloads folder's file system: fresh partial
        // files are made there.
        temporary = fs::path(net->home.path()) / "tmp";
        fs::create_directories(temporary);
        // This replaces the whole list, so a test that needs more variables appends to it
        // afterwards, and does so before it starts its driver.
        net->extraEnvironment = {"TMPDIR=" + temporary.string()};
    }

    // The next message of that kind about transfer `id`, as its fields.
    static std::optional<json> awaitAbout(Phone& phone, const std::string& kind, const std::string& id) {
        // Reports about other transfers are passed over and not kept. Wait for several ids in the
        // order their answers come, or collect them in a map as the permission test does.
        for (;;) {
            auto report = phone.await("received", kind);
            if (!report) return std::nullopt;
            const auto fields = (*report)["message"][kind];
            if (fields.value("id", "") == id) return fields;
        }
    }
    // The phone's last "sent" report (read from its transcript: the host may answer first).
    static json lastSent(const Phone& phone) {
        std::stringstream lines(phone.transcript());
        std::string line;
        json found;
        while (std::getline(lines, line)) {
            // With exceptions turned off, a transcript line that is not JSON becomes a discarded
            // value and is skipped. Each later match overwrites the earlier one, so the last
            // report wins; with no match the result is a null value.
            const json report = json::parse(line, nullptr, false);
            if (!report.is_discarded() && report.value("event", "") == "sent") found = report;
        }
        return found;
    }
    // Counts over the whole transcript, including messages a test has already waited for. To show
    // that nothing more came, do a round trip first, so that a late answer would already be there.
    static std::size_t receivedCount(const Phone& phone, const std::string& kind) {
        std::stringstream lines(phone.transcript());
        std::string line;
        std::size_t count = 0;
        while (std::getline(lines, line)) {
            const json report = json::parse(line, nullptr, false);
            if (!report.is_discarded() && report.value("event", "") == "received" && report.value("kind", "") == kind) {
                ++count;
            }
        }
        return count;
    }
    static void sendFile(Phone& phone, json options) {
        // The options are taken by value, so adding the operation leaves the caller's object as it
        // was.
        options["op"] = "sendFile";
        phone.command(options);
    }
    // The file's records up to `upTo` bytes, without fileEnd, all through the host's receive loop.
    static void sendPart(Phone& phone, json options, std::uint64_t upTo, int pingValue) {
        // The limit is not cut to the byte: the record that crosses it goes out whole. With
        // records of 65536 bytes, a limit of 100,000 sends those at 0 and 65536, which makes
        // 131072 bytes.
        options["upTo"] = upTo;
        sendFile(phone, options);
        // A fatal failure here returns from this helper only; the calling test runs on. The round
        // trip comes after the records, so its answer shows that the host has read them.
        ASSERT_TRUE(phone.await("sent")) << phone.transcript();
        EXPECT_TRUE(phone.roundTrip(pingValue)) << phone.transcript();
    }
    // The phone "Pocket", paired and in its session.
    std::unique_ptr<Phone> pairedPhone(LineProcess& driver, const std::string& permissions = "") {
        // The phone lives on the heap so that a test can own it beyond this call. Waiting for the
        // welcome means that the session is ready for file messages when the pointer is returned.
        auto phone = std::make_unique<Phone>(net->lan);
        pair(driver, *phone, pocketSeed(), "Pocket", permissions);
        EXPECT_TRUE(phone->await("received", "welcome")) << phone->transcript();
        return phone;
    }
    // The same name and number each time, so a test can connect again later as the device it
    // paired.
    std::string pocketSeed() { return makeSeed(seeds, "pocket", 7); }
    // The partial files of fresh uploads ("quillmere-" + UUID + ".part").
    std::vector<fs::path> partials(const fs::path& folder = {}) const {
        std::vector<fs::path> found;
        // With no argument the search is in the temporary folder; the tmpfs test passes the folder
        // beside Downloads instead.
        for (const auto& entry : fs::directory_iterator(folder.empty() ? temporary : folder)) {
            const auto name = entry.path().filename().string();
            // 51 is 10 characters of prefix, 36 of UUID and 5 of ".part". Checking the length
            // first keeps the substr calls below within the name.
            if (name.size() != 51 || !name.starts_with("quillmere-") || !name.ends_with(".part")) continue;
            const auto id = coding::Uuid::parse(name.substr(10, 36));
            // Parsing alone could accept another spelling of the same UUID. Comparing with the
            // printed form counts only names written the way Uuid prints them.
            if (id && id->text() == name.substr(10, 36)) found.push_back(entry.path());  // upper case
        }
        return found;
    }
    // Offered uploads are kept here as the transfer id plus ".part", with offers.json beside them.
    // They have no "quillmere-" prefix, so partials() does not count them.
    fs::path partialUploads() const {
        return fs::path(net->home.path()) / ".local/share/Quillmere Transfers/Partial uploads";
    }
    std::set<std::string> storedNames() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(downloads)) {
            const auto name = entry.path().filename().string();
            // Hidden names are left out, so a folder such as ".quillmere-partial" does not count
            // as a stored file. The set makes comparisons independent of the order in which the
            // directory is read.
            if (name.front() != '.') names.insert(name);
        }
        return names;
    }

    fs::path downloads;
    fs::path temporary;
};

TEST_F(FilesEndToEnd, APhoneWithFilesUploadsIntoDownloadsUnderSafeUniqueNames) {
    auto driver = startDriver();
    auto pocket = pairedPhone(*driver);
    auto& phone = *pocket;

    // 200,000 bytes: the first half, a look at the partial file, then the rest.
    const auto source = randomFile(seeds, "source.bin", 200'000, 1);
    const auto id = newId();
    sendPart(phone, {{"path", source}, {"id", id}, {"name", "report.pdf"}}, 100'000, 1);
    // Two records went out, at 0 and 65536. The second crosses the limit of 100,000 and is still
    // sent whole, hence the 131072 bytes expected on disk below.
    EXPECT_EQ(lastSent(phone)["offsets"], json({0, 65536}));
    const auto held = partials();
    // This has to be a fatal check, because front() on an empty vector is undefined.
    ASSERT_EQ(held.size(), 1u) << driver->transcriptText();
    const auto partial = held.front();
    // The writes run behind the receive loop; give them a moment.
    for (int i = 0; i < 500 && fs::file_size(partial) < 131072u; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(fs::file_size(partial), 131072u) << partial;
    EXPECT_EQ(modeOf(partial), 0600u);

    // Without a second fileStart the host goes on with the same transfer. From 131072 there are
    // 68,928 bytes left: a full record, then one of 3,392 bytes at 196608.
    sendFile(phone, {{"path", source}, {"id", id}, {"start", false}, {"offset", 131072}});
    const auto result = awaitAbout(phone, "fileResult", id);
    ASSERT_TRUE(result) << phone.transcript();
    EXPECT_EQ(result->value("savedAs", ""), "report.pdf");
    // The error field may be absent or null on success; both pass.
    EXPECT_FALSE(result->contains("error") && !(*result)["error"].is_null()) << *result;
    const auto sent = lastSent(phone);
    EXPECT_EQ(sent["offsets"], json({131072, 196608}));
    // The digest covers the whole file, although this command sent only the part from 131072 on.
    EXPECT_EQ(sent["sha256"], sha256sum(source));
    EXPECT_EQ(readAll(downloads / "report.pdf"), readAll(source));
    EXPECT_TRUE(partials().empty());
    EXPECT_TRUE(driver->waitForText("received file report.pdf")) << driver->transcriptText();

    // Names: taken ones get the next number before the last extension; a path becomes a plain
    // name inside Downloads; control characters become "-" and a right-to-left override goes.
    struct Case {
        std::string name, storedAs;
    };
    // The order matters, since each file stays in Downloads for the cases after it. "report.pdf"
    // is already there from the upload above, and the second "archive.tar.gz" is numbered because
    // the first has taken the name. The string with a NUL needs its explicit length of 7, or it
    // would end after "a". "../.." leaves no usable name, so the fallback is used.
    const Case cases[] = {
        {"report.pdf", "report 2.pdf"},
        {"archive.tar.gz", "archive.tar.gz"},
        {"archive.tar.gz", "archive.tar 2.gz"},
        {"../../.bashrc", "bashrc"},
        {std::string("a\0b.txt", 7), "a-b.txt"},
        {"report\u202Efdp.exe", "reportfdp.exe"},
        {"../..", "File from phone"},
    };
    const auto small = randomFile(seeds, "small.bin", 1000, 2);
    for (const auto& c : cases) {
        const auto each = newId();
        sendFile(phone, {{"path", small}, {"id", each}, {"name", c.name}});
        const auto stored = awaitAbout(phone, "fileResult", each);
        ASSERT_TRUE(stored) << phone.transcript();
        EXPECT_EQ(stored->value("savedAs", ""), c.storedAs) << c.name;
        EXPECT_EQ(readAll(downloads / c.storedAs), readAll(small)) << c.name;
    }
    // Comparing the complete set also shows that no extra visible file was left in Downloads,
    // which the checks of single names would miss.
    EXPECT_EQ(storedNames(), (std::set<std::string>{"report.pdf", "report 2.pdf", "archive.tar.gz", "archive.tar 2.gz",
                                                   "bashrc", "a-b.txt", "reportfdp.exe", "File from phone"}));
    EXPECT_FALSE(fs::exists(fs::path(net->home.path()) / ".bashrc"));
}

// Without a download folder the host makes one rather than writing elsewhere, and names it in
// the user's folder list; each file received is announced by a notification that says where it
// went, whose button opens that folder in the file manager.
TEST_F(FilesEndToEnd, WithoutADownloadFolderOneIsMadeAndANotificationOpensItsFolder) {
    if (!find_program("dbus-daemon")) GTEST_SKIP() << "needs dbus-daemon, which is not installed";
    // SetUp made this folder; it has to be gone before the driver starts for the host to find
    // none.
    fs::remove_all(downloads);
    const fs::path folder = seeds.path();
    std::ofstream(folder / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>custom</type><listen>unix:path="
        << (folder / "bus").string()
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/>"
           "<allow receive_sender=\"*\"/><allow own=\"*\"/><allow user=\"*\"/></policy></busconfig>\n";
    // With --nofork the daemon stays the direct child of the test instead of moving to the
    // background, so this object holds the real process.
    ChildProcess bus({"dbus-daemon", "--nofork", "--config-file=" + (folder / "bus.conf").string()},
                     (folder / "bus.log").string());
    // The socket file shows that the bus is listening. Starting the notification service earlier
    // could make its connection fail.
    for (int i = 0; i < 200 && !fs::exists(folder / "bus"); ++i) std::this_thread::sleep_for(25ms);
    const std::string address = "unix:path=" + (folder / "bus").string();
    ChildProcess service({"/usr/bin/python3", sourcePath("tests/platform/notifications/fake_notifications.py"), address,
                          (folder / "notified").string(), "click"},
                         (folder / "service.log").string());
    for (int i = 0; i < 200 && readAll(folder / "notified").find("ready") == std::string::npos; ++i)
        std::this_thread::sleep_for(25ms);
    // Missing Python modules skip the test, and this is asked before the assertion below, which
    // treats any other failure to become ready as an error.
    if (service.log().find("ModuleNotFoundError") != std::string::npos)
        GTEST_SKIP() << "needs python3-dbus and python3-gi: " << service.log();
    ASSERT_NE(readAll(folder / "notified").find("ready"), std::string::npos) << service.log();
    // The file manager's opener, a stand-in that records what it was asked to open.
    fs::create_directories(folder / "bin");
    // Writes one line per argument and appends. The exact comparison at the end therefore also
    // fails if the opener is called twice or with more than the folder.
    std::ofstream(folder / "bin" / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << (folder / "opened").string()
                                               << "'\n";
    ::chmod((folder / "bin" / "xdg-open").c_str(), 0755);
    net->extraEnvironment.push_back("DBUS_SESSION_BUS_ADDRESS=" + address);
    net->extraEnvironment.push_back("PATH=" + (folder / "bin").string() + ":" + std::getenv("PATH"));

    auto driver = startDriver();
    EXPECT_TRUE(fs::is_directory(downloads));
    auto pocket = pairedPhone(*driver);
    const auto small = randomFile(seeds, "small.bin", 1000, 3);
    const auto id = newId();
    sendFile(*pocket, {{"path", small}, {"id", id}, {"name", "photo <1>.jpg"}});
    ASSERT_TRUE(awaitAbout(*pocket, "fileResult", id)) << pocket->transcript();
    EXPECT_EQ(readAll(downloads / "photo <1>.jpg"), readAll(small));
    // The click and the opening follow the notification, not the file result, so the result having
    // arrived does not mean that the folder has been opened yet.
    for (int i = 0; i < 200 && readAll(folder / "opened").empty(); ++i) std::this_thread::sleep_for(25ms);
    EXPECT_NE(readAll(folder / "notified")
                  .find("Quillmere Host|Received \u201cphoto <1>.jpg\u201d|Saved in " + downloads.string() +
                        "|-1|open,Open Folder"),
              std::string::npos)
        << readAll(folder / "notified");
    EXPECT_EQ(readAll(folder / "opened"), downloads.string() + "\n");
    if (find_program("xdg-user-dirs-update"))
        EXPECT_NE(readAll(fs::path(net->home.path()) / ".config" / "user-dirs.dirs").find("XDG_DOWNLOAD_DIR=\"$HOME/Downloads\""),
                  std::string::npos);
    else
        std::printf("xdg-user-dirs-update is missing: the folder list is not checked\n");
}

TEST_F(FilesEndToEnd, WithTheTemporaryFolderOnATmpfsPartialFilesStayBesideDownloads) {
    QM_REQUIRE_PROGRAM("unshare");
    // The driver in a mount namespace of its own, with a tmpfs on its temporary folder.
    auto argv = net->environment();
    // The "sh" after the script becomes $0, and the driver path and its options become "$@". The
    // && keeps the driver from starting when the mount fails, which leads to the skip below. exec
    // puts the driver in the shell's place, so the test talks to it directly.
    argv.insert(argv.end(), {"unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                             "mount -t tmpfs tmpfs \"$TMPDIR\" && exec \"$@\"", "sh", driverPath, "--name", "Lab Host"});
    auto driver = std::make_unique<LineProcess>(net->host.wrap(argv));
    if (!driver->waitForText("driver: started")) GTEST_SKIP() << "no tmpfs here: " << driver->transcriptText();
    auto pocket = pairedPhone(*driver);
    auto& phone = *pocket;

    const auto source = randomFile(seeds, "source.bin", 200'000, 7);
    const auto id = newId();
    sendPart(phone, {{"path", source}, {"id", id}, {"name", "tmpfs.bin"}}, 100'000, 1);
    // The tmpfs is mounted only inside the driver's namespace, so this test cannot see files made
    // on it. A file there could not be renamed into Downloads either, since a rename works only
    // within one file system.
    const auto beside = downloads / ".quillmere-partial";
    ASSERT_TRUE(fs::is_directory(beside)) << driver->transcriptText();
    EXPECT_EQ(partials(beside).size(), 1u);
    EXPECT_EQ(modeOf(beside), 0700u);

    sendFile(phone, {{"path", source}, {"id", id}, {"start", false}, {"offset", 131072}});
    const auto result = awaitAbout(phone, "fileResult", id);
    ASSERT_TRUE(result) << phone.transcript();
    EXPECT_EQ(result->value("savedAs", ""), "tmpfs.bin");
    EXPECT_EQ(readAll(downloads / "tmpfs.bin"), readAll(source));
    EXPECT_TRUE(partials(beside).empty());
}

TEST_F(FilesEndToEnd, RefusalsReachThePhoneAndTheSessionGoesOn) {
    auto driver = startDriver();
    // A phone without the files permission is refused both ways of starting an upload.
    Phone viewer(net->lan);
    pair(*driver, viewer, makeSeed(seeds, "viewer", 3), "Viewer", "screen,control");
    ASSERT_TRUE(viewer.await("received", "welcome")) << viewer.transcript();
    // One id serves both attempts. The first answer is awaited before the offer goes out, so the
    // two refusals cannot be mistaken for each other.
    const auto refusedId = newId();
    viewer.command(fileStart(refusedId, "secret.txt", 10));
    auto refused = awaitAbout(viewer, "fileResult", refusedId);
    ASSERT_TRUE(refused) << viewer.transcript();
    EXPECT_EQ(refused->value("error", ""), filesOff);
    viewer.command(fileOffer(refusedId, "secret.txt", 10));
    refused = awaitAbout(viewer, "fileResult", refusedId);
    ASSERT_TRUE(refused) << viewer.transcript();
    EXPECT_EQ(refused->value("error", ""), offerUnavailable);
    EXPECT_EQ(receivedCount(viewer, "fileOffset"), 0u);
    viewer.command({{"op", "close"}});

    // The second phone needs pairing opened again, and the wait makes sure it is open before that
    // phone tries.
    driver->writeLine("open-pairing");
    ASSERT_TRUE(driver->waitForText("driver: pairing open"));
    auto pocket = pairedPhone(*driver);
    auto& phone = *pocket;

    // A record shorter than its head, and one for no transfer: dropped, the session goes on.
    phone.command({{"op", "sendRecord"}, {"hex", "00112233"}});
    phone.command({{"op", "sendRecord"}, {"hex", std::string(64, 'a')}});
    EXPECT_TRUE(phone.roundTrip(2)) << phone.transcript();

    struct Case {
        std::string what;
        json message;
        std::string id;
        std::string error;
    };
    const auto tooLarge = newId(), running = newId();
    // This upload stays open without data for the rest of the test. The cases below collide with
    // it, and it accounts for the one partial file expected later.
    phone.command(fileStart(running, "running.bin", 1000));
    // 8 GiB is 8,589,934,592 bytes, so the first case is one byte over the limit.
    const Case cases[] = {
        {"over 8 GiB", fileStart(tooLarge, "huge.bin", 8'589'934'593ull), tooLarge, "tooLarge"},
        {"a second start of a running upload", fileStart(running, "running.bin", 1000), running,
         "This upload is already in progress."},
        {"an offer of a running upload", fileOffer(running, "running.bin", 1000), running, std::string(offerUnavailable)},
    };
    for (const auto& c : cases) {
        phone.command(c.message);
        const auto answer = awaitAbout(phone, "fileResult", c.id);
        ASSERT_TRUE(answer) << c.what << "\n" << phone.transcript();
        EXPECT_EQ(answer->value("error", ""), c.error) << c.what;
        EXPECT_TRUE(!answer->contains("savedAs") || (*answer)["savedAs"].is_null()) << c.what;
    }
    // The oversized start made no file, and the repeated start did not make a second one for the
    // same id.
    EXPECT_EQ(partials().size(), 1u) << "only the running upload's";

    // A wrong digest: refused, nothing stored, the partial file gone.
    const auto source = randomFile(seeds, "source.bin", 70'000, 4);
    const auto wrong = newId();
    // The phone sends all the data but a digest that does not match, so the refusal can come only
    // at the end of the upload.
    sendFile(phone, {{"path", source}, {"id", wrong}, {"name", "wrong.bin"}, {"digest", "wrong"}});
    const auto mismatch = awaitAbout(phone, "fileResult", wrong);
    ASSERT_TRUE(mismatch) << phone.transcript();
    EXPECT_EQ(mismatch->value("error", ""), "checksumMismatch");
    EXPECT_EQ(partials().size(), 1u) << "only the running upload's";
    EXPECT_TRUE(storedNames().empty());

    // At most 8 uploads of one device at a time: the running one and 7 more hold its share.
    for (int i = 0; i < 7; ++i) phone.command(fileStart(newId(), "many.bin", 10));
    const auto oneTooMany = newId();
    phone.command(fileStart(oneTooMany, "many.bin", 10));
    const auto full = awaitAbout(phone, "fileResult", oneTooMany);
    ASSERT_TRUE(full) << phone.transcript();
    // The whole text is compared, including the write(...) around the message.
    EXPECT_EQ(full->value("error", ""), "write(\"Too many active file transfers.\")");

    // No answer names a local path.
    EXPECT_EQ(phone.transcript().find(net->home.path()), std::string::npos);
    EXPECT_TRUE(phone.roundTrip(3)) << phone.transcript();
}

// One device that starts uploads and never sends their data holds its share of the places, no
// more: another device still uploads meanwhile.
TEST_F(FilesEndToEnd, OneDeviceCannotTakeEveryUploadPlace) {
    auto driver = startDriver();
    auto pocket = pairedPhone(*driver);
    auto& hog = *pocket;
    std::vector<std::string> ids;
    for (int i = 0; i < 32; ++i) {
        ids.push_back(newId());
        hog.command(fileStart(ids.back(), "held.bin", 1000));
    }
    std::size_t refused = 0;
    // The first 8 starts are accepted and get no answer, so waiting for one of them would fail.
    // The other 24 are refused in the order they were sent, which lets awaitAbout take them one by
    // one.
    for (std::size_t i = 8; i < ids.size(); ++i) {
        const auto answer = awaitAbout(hog, "fileResult", ids[i]);
        ASSERT_TRUE(answer) << hog.transcript();
        if (answer->value("error", "") == "write(\"Too many active file transfers.\")") ++refused;
    }
    EXPECT_EQ(refused, 24u);
    // The round trip comes before the count, so an unexpected answer to one of the first 8 would
    // already be in the transcript.
    ASSERT_TRUE(hog.roundTrip(1)) << hog.transcript();
    EXPECT_EQ(receivedCount(hog, "fileResult"), 24u) << "the first 8 are running";
    EXPECT_EQ(partials().size(), 8u);

    driver->writeLine("open-pairing");
    ASSERT_TRUE(driver->waitForText("driver: pairing open"));
    Phone other(net->lan);
    // The first device still holds its 8 unfinished uploads here, so this upload succeeds only if
    // the limit counts per device.
    pair(*driver, other, makeSeed(seeds, "other", 11), "Other", "files");
    ASSERT_TRUE(other.await("received", "welcome")) << other.transcript();
    const auto source = randomFile(seeds, "other.bin", 100'000, 12);
    const auto id = newId();
    sendFile(other, {{"path", source}, {"id", id}, {"name", "from-other.bin"}});
    const auto stored = awaitAbout(other, "fileResult", id);
    ASSERT_TRUE(stored) << other.transcript();
    EXPECT_EQ(stored->value("savedAs", ""), "from-other.bin") << *stored;
    EXPECT_EQ(readAll(downloads / "from-other.bin"), readAll(source));
    EXPECT_TRUE(hog.roundTrip(2)) << "the first device's session goes on\n" << hog.transcript();
}

TEST_F(FilesEndToEnd, AnOfferedUploadResumesAfterALostConnectionAndAfterARestart) {
    auto driver = startDriver();
    auto pocket = pairedPhone(*driver);
    auto& phone = *pocket;
    const auto seed = pocketSeed();
    const auto fingerprint = fingerprintOf(phone);

    constexpr std::uint64_t size = 200'000;
    const auto source = randomFile(seeds, "big.bin", size, 5);
    const auto id = newId();
    phone.command(fileOffer(id, "big.bin", size));
    auto offset = awaitAbout(phone, "fileOffset", id);
    ASSERT_TRUE(offset) << phone.transcript();
    // The default of -1 makes a missing offset fail instead of passing for a start at 0.
    EXPECT_EQ(offset->value("offset", -1), 0);
    sendPart(phone, {{"path", source}, {"id", id}, {"start", false}}, 100'000, 1);
    phone.command({{"op", "close"}});

    // A new connection of the same phone is told where to go on.
    ASSERT_TRUE(phone.connect(hostAddress, "Pocket", seed)) << phone.transcript();
    ASSERT_TRUE(phone.await("received", "welcome")) << phone.transcript();
    phone.command(fileOffer(id, "big.bin", size));
    offset = awaitAbout(phone, "fileOffset", id);
    ASSERT_TRUE(offset) << phone.transcript();
    // The host resumes after the bytes it received, 131072, not at the 100,000 the test asked for.
    // The next part, up to 150,000, is then a single record that ends at 196608.
    EXPECT_EQ(offset->value("offset", -1), 131072);
    sendPart(phone, {{"path", source}, {"id", id}, {"start", false}, {"offset", 131072}}, 150'000, 2);
    phone.command({{"op", "close"}});

    // The host quits; what it kept is on disk in private folders.
    driver->writeLine("quit");
    // Waiting for the exit matters: the files below are read, and the next driver started on the
    // same home, only once this one has ended.
    EXPECT_EQ(driver->finish(), 0);
    const auto folder = partialUploads();
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(folder.parent_path()), 0700u);
    const json offers = json::parse(readAll(folder / "offers.json"), nullptr, false);
    ASSERT_TRUE(offers.is_object()) << readAll(folder / "offers.json");
    ASSERT_TRUE(offers.contains(id)) << offers;
    // The upload is recorded under the phone's fingerprint, not under its connection, which is how
    // a later session can claim it.
    EXPECT_EQ(offers[id].value("owner", ""), fingerprint);
    EXPECT_EQ(offers[id].value("name", ""), "big.bin");
    EXPECT_EQ(offers[id].value("size", 0u), size);
    EXPECT_EQ(fs::file_size(folder / (id + ".part")), 196608u);

    driver = startDriver();
    ASSERT_TRUE(phone.connect(hostAddress, "Pocket", seed)) << phone.transcript();
    ASSERT_TRUE(phone.await("received", "welcome")) << phone.transcript();
    // The same id for another file is refused; the kept upload is untouched by it.
    phone.command(fileOffer(id, "big.bin", size + 1));
    const auto taken = awaitAbout(phone, "fileResult", id);
    ASSERT_TRUE(taken) << phone.transcript();
    EXPECT_EQ(taken->value("error", ""), "This transfer ID already belongs to another file.");
    phone.command(fileOffer(id, "big.bin", size));
    offset = awaitAbout(phone, "fileOffset", id);
    ASSERT_TRUE(offset) << phone.transcript();
    EXPECT_EQ(offset->value("offset", -1), 196608);
    // Only the last 3,392 bytes are missing. The digest below still covers the whole file, whose
    // data came over three connections and two runs of the host.
    sendFile(phone, {{"path", source}, {"id", id}, {"start", false}, {"offset", 196608}});
    const auto result = awaitAbout(phone, "fileResult", id);
    ASSERT_TRUE(result) << phone.transcript();
    EXPECT_EQ(result->value("savedAs", ""), "big.bin");
    EXPECT_EQ(lastSent(phone)["sha256"], sha256sum(source));
    EXPECT_EQ(sha256sum((downloads / "big.bin").string()), sha256sum(source));
    EXPECT_FALSE(fs::exists(folder / (id + ".part")));
}

TEST_F(FilesEndToEnd, WithdrawingTheFilesPermissionStopsTheUploadsAtOnce) {
    auto driver = startDriver();
    auto pocket = pairedPhone(*driver, "screen,audio,control,files");
    auto& phone = *pocket;
    const auto fingerprint = fingerprintOf(phone);

    // One plain upload and one resumable upload, each half sent.
    const auto source = randomFile(seeds, "source.bin", 200'000, 6);
    const auto plain = newId(), offered = newId();
    sendPart(phone, {{"path", source}, {"id", plain}, {"name", "plain.bin"}}, 100'000, 1);
    phone.command(fileOffer(offered, "offered.bin", 200'000));
    ASSERT_TRUE(awaitAbout(phone, "fileOffset", offered)) << phone.transcript();
    sendPart(phone, {{"path", source}, {"id", offered}, {"start", false}}, 100'000, 2);
    // Only the plain upload shows up here; the offered one has its file in the other folder,
    // checked on the next line.
    ASSERT_EQ(partials().size(), 1u);
    ASSERT_TRUE(fs::exists(partialUploads() / (offered + ".part")));

    // The new list leaves out files and keeps the other three permissions, so the session itself
    // goes on and can still carry the two refusals.
    driver->writeLine("permit " + fingerprint + " screen,audio,control");
    ASSERT_TRUE(driver->waitForText("driver: permitted " + fingerprint)) << driver->transcriptText();
    std::map<std::string, std::string> stopped;  // in whichever order they come
    // Runs until both ids have been seen. If a result does not come, the assertion ends the test
    // instead of looping on.
    while (stopped.size() < 2) {
        const auto result = phone.await("received", "fileResult");
        ASSERT_TRUE(result) << phone.transcript();
        const auto fields = (*result)["message"]["fileResult"];
        stopped[fields.value("id", "")] = fields.value("error", "");
    }
    EXPECT_EQ(stopped, (std::map<std::string, std::string>{{plain, std::string(filesOff)},
                                                           {offered, std::string(filesOff)}}));
    EXPECT_TRUE(partials().empty());
    EXPECT_FALSE(fs::exists(partialUploads() / (offered + ".part")));
    const json offers = json::parse(readAll(partialUploads() / "offers.json"), nullptr, false);
    // Text that does not parse as a JSON object passes too: what counts is that no entry for this
    // upload remains.
    EXPECT_FALSE(offers.is_object() && offers.contains(offered)) << offers;

    // The rest of both files goes nowhere, and their ends are not answered.
    sendFile(phone, {{"path", source}, {"id", plain}, {"start", false}, {"offset", 131072}});
    sendFile(phone, {{"path", source}, {"id", offered}, {"start", false}, {"offset", 131072}});
    // The host reads the leftovers before it answers this round trip, so the count of 2 below
    // would show any late reply to them.
    EXPECT_TRUE(phone.roundTrip(3)) << phone.transcript();
    EXPECT_TRUE(storedNames().empty());
    EXPECT_EQ(receivedCount(phone, "fileResult"), 2u) << phone.transcript();
}

TEST_F(FilesEndToEnd, ARemovedDeviceLeavesNoPausedUploadBehind) {
    auto driver = startDriver();
    auto pocket = pairedPhone(*driver);
    auto& phone = *pocket;
    const auto fingerprint = fingerprintOf(phone);
    const auto source = randomFile(seeds, "source.bin", 200'000, 8);
    const auto id = newId();
    phone.command(fileOffer(id, "kept.bin", 200'000));
    ASSERT_TRUE(awaitAbout(phone, "fileOffset", id)) << phone.transcript();
    sendPart(phone, {{"path", source}, {"id", id}, {"start", false}}, 100'000, 1);
    phone.command({{"op", "close"}});
    // Closing is only a request on the phone's side. Waiting for the host's own message means it
    // has noticed the end before the test looks at the paused file.
    ASSERT_TRUE(driver->waitForText("Pocket closed the connection")) << driver->transcriptText();
    const auto partial = partialUploads() / (id + ".part");
    EXPECT_TRUE(fs::exists(partial)) << "paused for a resume";

    driver->writeLine("remove " + fingerprint);
    ASSERT_TRUE(driver->waitForText("driver: removed " + fingerprint)) << driver->transcriptText();
    // There is no waiting loop here: the partial file has to be gone by the time the driver
    // reports the removal.
    EXPECT_FALSE(fs::exists(partial));
    const json offers = json::parse(readAll(partialUploads() / "offers.json"), nullptr, false);
    EXPECT_FALSE(offers.is_object() && offers.contains(id)) << offers;
}

}  // namespace
}  // namespace qm::test
