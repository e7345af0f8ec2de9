// Files this computer sends to a phone, through the host driver and the scripted phone: the hand-in
// confirmed before anything leaves, the offer and the phone's offset, chunks with their headers,
// the digest against sha256sum, a folder as "<folder>.zip", a phone that never answers (virtual
// time) and what the settings keep, an offset past the size, two phones and the restart.
#include "kit/coding/base64.h"
#include "kit/coding/uuid.h"
#include "tests/host/server/sessions/host_e2e_fixture.h"

#include <random>

namespace qm::test {
namespace {

namespace fs = std::filesystem;

// Fills the file from a generator with a fixed seed, so the same size and seed give the same bytes
// on every run. The temporary stream is closed at the end of its statement, so the file is
// complete by the time its path is returned.
std::string randomFile(const fs::path& path, std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    std::mt19937 generator(seed);
    for (auto& byte : bytes) byte = char(generator());
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
}

// The digest is the first 64 characters of the tool's output, ahead of the file name. The single
// quotes let a path hold spaces, as "a b.txt" does, but not a single quote.
std::string sha256sum(const std::string& path) {
    return shell("sha256sum '" + path + "'").output.substr(0, 64);
}

// Tests drive both ends: text commands go to the host driver, JSON commands to the scripted phone.
// The phone answers offers only when a test calls sendOffset or sendResult, so each stage of a
// transfer can be held and looked at.
class OutgoingEndToEnd : public HostEndToEnd {
protected:
    // Pairs a new phone, waits for its welcome and then announces its features. The closing round
    // trip lets the host take in the features before a test hands in a file. They decide the flow:
    // with "files.resume" the phone gets an offer first, without it the file starts at once.
    std::unique_ptr<Phone> receivingPhone(LineProcess& driver, const std::string& name, unsigned char fill,
                                          json features = {"files.receive", "files.resume"}) {
        auto phone = std::make_unique<Phone>(net->lan);
        pair(driver, *phone, makeSeed(seeds, name, fill), name);
        EXPECT_TRUE(phone->await("received", "welcome")) << phone->transcript();
        phone->command({{"op", "send"}, {"message", {{"phoneFeatures", {{"_0", features}}}}}});
        EXPECT_TRUE(phone->roundTrip(99)) << phone->transcript();
        return phone;
    }
    // The next offer's fields.
    static json offer(Phone& phone) {
        // With no offer the result is a null value, and reading a field from it with value()
        // throws, which ends the test there.
        auto report = phone.await("received", "fileOffer");
        EXPECT_TRUE(report) << phone.transcript();
        return report ? (*report)["message"]["fileOffer"] : json();
    }
    // Answers an offer with the byte to start from: 0 asks for the whole file, the file's size for
    // none of its bytes.
    static void sendOffset(Phone& phone, const std::string& id, std::uint64_t offset) {
        phone.command({{"op", "send"}, {"message", {{"fileOffset", {{"id", id}, {"offset", offset}}}}}});
    }
    static void sendResult(Phone& phone, const std::string& id) {
        phone.command({{"op", "send"}, {"message", {{"fileResult", {{"id", id}}}}}});
    }
    // The driver's transfer lines.
    static std::vector<std::string> transfers(LineProcess& driver) {
        // Asks for the list and reads line by line up to "transfers end", or until a wait brings
        // nothing. Each entry is cut to begin at "transfer ", and the driver's order is kept,
        // which the restart test relies on.
        driver.writeLine("transfers");
        std::vector<std::string> lines;
        for (;;) {
            auto line = driver.waitForText("driver: transfer");
            if (!line || line->find("transfers end") != std::string::npos) return lines;
            lines.push_back(line->substr(line->find("transfer ")));
        }
    }
    static bool awaitTransfer(LineProcess& driver, const std::string& id, const std::string& state) {
        // Asks up to 100 times with 100 ms between, so about ten seconds of real time. The
        // driver's virtual clock is not advanced here, so waiting cannot itself run out a
        // transfer's time limit.
        for (int i = 0; i < 100; ++i) {
            for (const auto& line : transfers(driver)) {
                // The space after the state makes it match as a whole word directly behind the id.
                if (line.find(id + " " + state + " ") != std::string::npos) return true;
            }
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    static std::size_t count(const Phone& phone, const std::string& kind) {
        // Counts over the phone's whole transcript, not just what came since the last await. A
        // report counts by its "kind", or by its "event" if it has no kind, so both "fileOffer"
        // and "fileReceived" work. Lines that are not JSON are passed over.
        std::stringstream lines(phone.transcript());
        std::size_t n = 0;
        for (std::string line; std::getline(lines, line);) {
            const json report = json::parse(line, nullptr, false);
            if (!report.is_discarded() && report.value("kind", report.value("event", "")) == kind) ++n;
        }
        return n;
    }
    // The stored history, read from the settings file.
    std::string storedHistory() const {
        // Searches the home folder for a settings file that holds the history and decodes its
        // base64 data. Files that don't parse or lack the key are skipped; with none left the
        // result is empty, so a search for text in it fails.
        for (const auto& entry : fs::recursive_directory_iterator(net->home.path())) {
            if (entry.path().filename() != "defaults.json") continue;
            const json settings = json::parse(readAll(entry.path()), nullptr, false);
            if (settings.is_discarded() || !settings.contains("outgoingTransferHistory")) continue;
            const auto bytes = coding::base64Decode(settings["outgoingTransferHistory"].value("data", ""));
            if (bytes) return std::string(bytes->begin(), bytes->end());
        }
        return {};
    }
};

TEST_F(OutgoingEndToEnd, AConfirmedFileAndAFolderReachTheResumingPhoneWhole) {
    auto driver = startDriver();
    auto pocket = receivingPhone(*driver, "Pocket", 7);
    auto& phone = *pocket;
    const auto received = fs::path(net->home.path()) / "received";
    fs::create_directories(received);
    // The phone has to write what it receives to disk, because the folder's zip is unpacked from
    // there below.
    phone.command({{"op", "saveFiles"}, {"folder", received.string()}});

    const auto source = randomFile(fs::path(seeds.path()) / "report.bin", 300'000, 1);
    driver->writeLine("send-files " + source);
    ASSERT_TRUE(driver->waitForText("driver: dialog confirm Send \u201Creport.bin\u201D to Pocket? | Send | Don't Send"))
        << driver->transcriptText();
    // An offer sent too early would have arrived by the end of this round trip. Without it, a
    // count of zero could just mean the offer was still on its way.
    EXPECT_TRUE(phone.roundTrip(1)) << phone.transcript();
    EXPECT_EQ(count(phone, "fileOffer"), 0u) << "nothing leaves before the person agrees";
    // Answers are button positions counted from 0: here 0 is "Send" and 1 would be "Don't Send".
    driver->writeLine("answer 0");

    const auto fields = offer(phone);
    const std::string id = fields.value("id", "");
    EXPECT_EQ(fields.value("name", ""), "report.bin");
    EXPECT_EQ(fields.value("size", 0), 300'000);
    EXPECT_TRUE(driver->waitForText("sending 1 item(s) to Pocket")) << driver->transcriptText();
    sendOffset(phone, id, 0);
    auto got = phone.await("fileReceived");
    ASSERT_TRUE(got) << phone.transcript();
    EXPECT_EQ((*got)["id"], id);
    EXPECT_EQ((*got)["bytes"], 300'000);
    // Five chunks for 300,000 bytes means a full chunk holds at least 60,000 and fewer than 75,000
    // bytes, if all but the last are full. A change of chunk size outside that range changes this
    // number.
    EXPECT_EQ((*got)["chunks"], 5);
    EXPECT_EQ((*got)["firstOffset"], 0);
    EXPECT_EQ((*got)["contiguous"], true);
    EXPECT_EQ((*got)["sha256"], sha256sum(source));
    sendResult(phone, id);
    EXPECT_TRUE(awaitTransfer(*driver, id, "delivered")) << driver->transcriptText();

    // A folder, dropped on the popover: no confirmation, one zip named after it.
    const auto photos = fs::path(seeds.path()) / "Photos";
    // The nested folder and the accented file name check that the zip keeps relative paths and
    // names beyond ASCII.
    fs::create_directories(photos / "inner");
    randomFile(photos / "inner" / "a.raw", 150'000, 2);
    randomFile(photos / "r\u00e9sum\u00e9.txt", 500, 3);
    driver->writeLine("drop " + photos.string());
    const auto zipped = offer(phone);
    EXPECT_EQ(zipped.value("name", ""), "Photos.zip");
    sendOffset(phone, zipped.value("id", ""), 0);
    ASSERT_TRUE(phone.await("fileReceived")) << phone.transcript();
    EXPECT_EQ(shell("unzip -tq '" + (received / "Photos.zip").string() + "'").exit_status, 0);
    const auto out = fs::path(net->home.path()) / "unzipped";
    fs::create_directories(out);
    // Unpacks into an empty folder and compares names and contents with the source. The commands
    // are joined with &&, so a failure in any of them gives a nonzero status. The zip must hold
    // "Photos" as its top folder for the comparison to find it.
    EXPECT_EQ(shell("cd '" + out.string() + "' && unzip -q '" + (received / "Photos.zip").string() + "' && diff -r '" +
                    photos.string() + "' Photos")
                  .exit_status,
              0);
}

TEST_F(OutgoingEndToEnd, SilentPhonesAndBadOffsetsFailAfterTheWaitAndTheRestartKeepsTheOrder) {
    auto driver = startDriver();
    auto pocket = receivingPhone(*driver, "Pocket", 7);
    auto& phone = *pocket;
    const auto small = randomFile(fs::path(seeds.path()) / "small.bin", 1000, 4);

    // Delivered first, so the history holds a finished transfer.
    driver->writeLine("drop " + small);
    const auto first = offer(phone).value("id", "");
    sendOffset(phone, first, 1000);  // the phone holds it all: only fileEnd follows
    auto whole = phone.await("fileReceived");
    ASSERT_TRUE(whole) << phone.transcript();
    EXPECT_EQ((*whole)["chunks"], 0);
    sendResult(phone, first);
    ASSERT_TRUE(awaitTransfer(*driver, first, "delivered"));

    // An offset past the size is refused, then the 120 s run out.
    driver->writeLine("drop " + small);
    const auto silent = offer(phone).value("id", "");
    // The file has 1000 bytes, so 1000 was still a valid offset above and 1001 is the first one
    // past the end.
    sendOffset(phone, silent, 1001);
    EXPECT_TRUE(phone.roundTrip(2)) << phone.transcript();
    // Stops one second short of the limit to show the transfer is still "sending"; the one second
    // added next brings the total to 120 and the failure.
    driver->writeLine("advance 119");
    ASSERT_TRUE(driver->waitForText("driver: advanced"));
    EXPECT_TRUE(awaitTransfer(*driver, silent, "sending"));
    driver->writeLine("advance 1");
    EXPECT_TRUE(driver->waitForText("driver: alert Couldn't send the file: The phone didn\u2019t respond to this transfer."))
        << driver->transcriptText();
    EXPECT_TRUE(awaitTransfer(*driver, silent, "failed"));
    EXPECT_TRUE(phone.roundTrip(3)) << phone.transcript();
    // The single fileReceived is the one from the first, delivered transfer.
    EXPECT_EQ(count(phone, "fileReceived"), 1u) << "nothing was streamed from the refused offset";
    EXPECT_NE(storedHistory().find("\"state\":{\"failed\":{\"_0\":\"The phone didn\u2019t respond to this transfer.\"}}"),
              std::string::npos)
        << storedHistory();

    // A transfer left halfway when the phone goes pauses, and comes back first after a restart.
    driver->writeLine("drop " + small);
    const auto paused = offer(phone).value("id", "");
    // The offer is still unanswered when the connection closes, so the host has sent no file data
    // for this transfer.
    phone.command({{"op", "close"}});
    ASSERT_TRUE(awaitTransfer(*driver, paused, "paused")) << driver->transcriptText();
    // The first driver is ended before the next one starts on the same home folder, so the list
    // that follows comes from what was stored.
    driver->writeLine("quit");
    driver->finish();
    driver = startDriver();
    const auto lines = transfers(*driver);
    ASSERT_EQ(lines.size(), 3u) << driver->transcriptText();
    // The paused transfer was started last yet is listed first; the finished two follow in the
    // order they were started.
    EXPECT_NE(lines[0].find(paused + " paused"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(first + " delivered"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find(silent + " failed"), std::string::npos) << lines[2];

    // The phone returns and takes it from where it asks.
    Phone again(net->lan);
    // The same name and seed values as before let the phone connect as the paired "Pocket",
    // without pairing again.
    ASSERT_TRUE(again.connect(hostAddress, "Pocket", makeSeed(seeds, "Pocket", 7))) << again.transcript();
    ASSERT_TRUE(again.await("received", "welcome")) << again.transcript();
    again.command({{"op", "send"}, {"message", {{"phoneFeatures", {{"_0", {"files.receive", "files.resume"}}}}}}});
    const auto resumed = offer(again);
    EXPECT_EQ(resumed.value("id", ""), paused);
    sendOffset(again, paused, 500);
    auto rest = again.await("fileReceived");
    ASSERT_TRUE(rest) << again.transcript();
    EXPECT_EQ((*rest)["firstOffset"], 500);
    // The stream begins at byte 500, yet the count is the full 1000: it includes the part the
    // phone said it already had.
    EXPECT_EQ((*rest)["bytes"], 1000);
}

TEST_F(OutgoingEndToEnd, TwoPhonesAreChosenAmongAndAPhoneWithoutResumeGetsTheFileAtOnce) {
    auto driver = startDriver();
    // With no phone the hand-in waits 25 times 0.2 s (virtual time) for one, then says why.
    driver->writeLine("send-files /etc/hostname");
    // 24 of the 25 waits make 4.8 s, so the notice must not be there yet; the last 0.2 s brings
    // it.
    driver->writeLine("advance 4.8");
    ASSERT_TRUE(driver->waitForText("driver: advanced"));
    // Called only to read the driver's output up to the end of the list, so that a notice printed
    // too early would be in the transcript when it is searched.
    transfers(*driver);
    EXPECT_EQ(driver->transcriptText().find("dialog notice"), std::string::npos) << driver->transcriptText();
    driver->writeLine("advance 0.2");
    EXPECT_TRUE(driver->waitForText("driver: dialog notice No phone is connected to this computer | Open Quillmere on "
                                    "your phone or tablet and connect to \u201CLab Host\u201D, then try again."))
        << driver->transcriptText();
    driver->writeLine("answer 0");
    ASSERT_TRUE(driver->waitForText("driver: answered"));
    driver->writeLine("open-pairing");
    ASSERT_TRUE(driver->waitForText("driver: pairing open")) << driver->transcriptText();
    auto pocket = receivingPhone(*driver, "Pocket", 7);
    driver->writeLine("open-pairing");  // pairing closes after each phone
    ASSERT_TRUE(driver->waitForText("driver: pairing open")) << driver->transcriptText();
    auto tablet = receivingPhone(*driver, "Tablet", 9, {"files.receive"});
    const auto a = randomFile(fs::path(seeds.path()) / "a b.txt", 70'000, 5);
    const auto b = randomFile(fs::path(seeds.path()) / "c.txt", 10, 6);
    // A tab separates the paths, which leaves the space in "a b.txt" as part of the name.
    driver->writeLine("send-files " + a + "\t" + b);
    ASSERT_TRUE(driver->waitForText("driver: dialog confirm Send 2 items to a phone?")) << driver->transcriptText();
    driver->writeLine("answer 0");
    ASSERT_TRUE(driver->waitForText("driver: dialog choose Send 2 items to which device? | Pocket | Tablet"))
        << driver->transcriptText();
    // Position 1 in the list of devices is "Tablet", the phone that announced no "files.resume".
    driver->writeLine("answer 1");
    // No offset is sent in this part: the transfer opens with fileStart and the data follows
    // unasked.
    auto start = tablet->await("received", "fileStart");
    ASSERT_TRUE(start) << tablet->transcript();
    EXPECT_EQ((*start)["message"]["fileStart"].value("name", ""), "a b.txt");
    auto got = tablet->await("fileReceived");
    ASSERT_TRUE(got) << tablet->transcript();
    EXPECT_EQ((*got)["sha256"], sha256sum(a));
    EXPECT_EQ((*got)["chunks"], 2);

    // Declined: nothing is sent.
    driver->writeLine("send-files " + b);
    ASSERT_TRUE(driver->waitForText("driver: dialog confirm Send \u201Cc.txt\u201D to a phone?")) << driver->transcriptText();
    driver->writeLine("answer 1");
    EXPECT_TRUE(pocket->roundTrip(5)) << pocket->transcript();
    // Pocket can resume, so any file for it would have begun with an offer. The count spans its
    // whole session, so it also shows that the two items sent to Tablet were not offered here.
    EXPECT_EQ(count(*pocket, "fileOffer"), 0u);
}

}  // namespace
}  // namespace qm::test
