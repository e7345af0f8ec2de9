// Modes and the ladder, the per-Mac policy with its JSON form, and the failure log's file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "kit/hp/hp_failure_log.h"
#include "kit/hp/hp_policy.h"
#include "tests/support/test_env.h"

namespace qm::hp {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Event = HPLadder::Event;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string textOf(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A ladder only goes down: a failure moves it one mode lower and returns the new mode, a success
// returns the mode it is in, and a failure in classic returns nothing because no mode is left.
TEST(HPModes, ModesStagesAndLadder) {
    // Raw values come from stored JSON, so numbers just outside the range on both sides must give
    // nothing instead of an invalid enum value.
    EXPECT_FALSE(modeFromRaw(3));
    EXPECT_FALSE(modeFromRaw(-1));
    EXPECT_EQ(modeFromRaw(1), HPMode::framebuffer);
    EXPECT_EQ(fallback(HPMode::media), HPMode::framebuffer);
    EXPECT_FALSE(fallback(HPMode::classic));
    EXPECT_LT(HPMode::classic, HPMode::media);
    EXPECT_EQ(rawValue(HPStage::mediaStream), "mediaStream");
    EXPECT_EQ(stageFromRaw("securityTypes"), HPStage::securityTypes);
    // Stage names match by exact case and full length, since the same names are written to the
    // failure log and read back.
    EXPECT_FALSE(stageFromRaw("SecurityTypes"));
    EXPECT_FALSE(stageFromRaw("securityTypesX"));
    for (HPStage s : allStages) EXPECT_EQ(stageFromRaw(rawValue(s)), s);

    HPLadder ladder(HPMode::media);
    EXPECT_EQ(ladder.handle(Event::failed(HPStage::login)), HPMode::framebuffer);
    EXPECT_EQ(ladder.handle(Event::succeeded()), HPMode::framebuffer);
    EXPECT_EQ(ladder.handle(Event::failed(HPStage::decode)), HPMode::classic);
    EXPECT_EQ(ladder.handle(Event::failed(HPStage::connect)), std::nullopt);
    // The history opens with the starting mode and gains an entry for each step down. The success
    // and the last failure moved nowhere, so three modes stand here after four events.
    EXPECT_EQ(ladder.history, (std::vector<HPMode>{HPMode::media, HPMode::framebuffer, HPMode::classic}));
    HPLadder classic(HPMode::classic);
    EXPECT_EQ(classic.handle(Event::failed(HPStage::connect)), std::nullopt);
    EXPECT_EQ(classic.history.size(), 1u);
    EXPECT_NE(HPLadder(HPMode::framebuffer), ladder);
    EXPECT_EQ(Event::failed(HPStage::login), Event::failed(HPStage::login));
    EXPECT_NE(Event::failed(HPStage::login), Event::succeeded());
}

// The constructor takes enabled, mediaEnabled and maxFailures, in that order. Macs are kept apart
// by the string key, so the blocks below use a new letter where they need an untouched record.
TEST(HPPolicy, StartingModesAndOutcomes) {
    const Bytes srp36{36}, srp33{33}, classicOnly{1, 2, 30}, none{};
    HPPolicy policy(true, false, 3);
    // An unknown offer and an empty one differ: with nullopt the policy tries framebuffer, while a
    // known list without 33 or 36 leads to classic.
    EXPECT_EQ(policy.startingMode("a", std::nullopt), HPMode::framebuffer);
    EXPECT_EQ(policy.startingMode("a", none), HPMode::classic);
    EXPECT_EQ(policy.startingMode("a", classicOnly), HPMode::classic);
    EXPECT_EQ(policy.startingMode("a", srp33), HPMode::framebuffer);
    // Asking for a starting mode must not create a record; otherwise each question would add a Mac
    // to the stored policy.
    EXPECT_TRUE(policy.macs.empty());
    HPPolicy media(true, true, 3);
    EXPECT_EQ(media.startingMode("a", srp36), HPMode::media);
    EXPECT_EQ(HPPolicy(false, true, 3).startingMode("a", srp36), HPMode::classic);
    // A limit of 0 rules out media from the start, but framebuffer is still chosen.
    EXPECT_EQ(HPPolicy(true, true, 0).startingMode("a", srp36), HPMode::framebuffer);

    // With a limit of 3, the media and framebuffer failures bring the count to 1 and then 2, so
    // the Mac is not disabled yet. The classic success in between says nothing about the higher
    // modes and leaves the count at 2, so the next failure makes 3 and disables the Mac.
    EXPECT_EQ(media.recordFailure("a", HPMode::media, HPStage::mediaOffer), HPMode::framebuffer);
    EXPECT_EQ(media.recordFailure("a", HPMode::framebuffer, HPStage::login), HPMode::classic);
    EXPECT_FALSE(media.record("a").disabled);
    media.recordSuccess("a", HPMode::classic);
    EXPECT_EQ(media.record("a").consecutiveFailures, 2);
    EXPECT_EQ(media.record("a").lastGoodMode, HPMode::classic);
    EXPECT_EQ(media.recordFailure("a", HPMode::framebuffer, HPStage::records), HPMode::classic);
    EXPECT_TRUE(media.record("a").disabled);
    EXPECT_EQ(media.startingMode("a", srp36), HPMode::classic);
    media.recordSuccess("a", HPMode::framebuffer);
    EXPECT_EQ(media.record("a").consecutiveFailures, 0);
    EXPECT_TRUE(media.record("a").disabled);  // only reset() switches it back on
    // The SRP sighting and the last good mode have to survive reset(), which clears the failure
    // count and the disabled flag. Losing the sighting would also lose the downgrade check for
    // this Mac.
    media.noteOffered(srp33, "a");
    media.reset("a");
    EXPECT_EQ(media.record("a"), (HPPolicy::MacRecord{0, false, HPMode::framebuffer, true, std::nullopt}));
    EXPECT_EQ(media.startingMode("a", srp36), HPMode::media);

    // Classic has nothing below it, so its failure returns nothing and leaves no record behind.
    EXPECT_EQ(media.recordFailure("b", HPMode::classic, HPStage::connect), std::nullopt);
    EXPECT_FALSE(media.macs.contains("b"));
    // Media failures have a count of their own: three of them reach the limit and move the start
    // from media to framebuffer, without forcing classic. One media success sets the count to 0
    // and opens media again.
    for (int i = 0; i < 3; ++i) media.recordMediaFailure("c");
    EXPECT_EQ(media.startingMode("c", srp36), HPMode::framebuffer);
    media.recordMediaSuccess("c");
    EXPECT_EQ(media.record("c").mediaFailures, 0);
    EXPECT_EQ(media.record("c").lastGoodMode, HPMode::media);
    EXPECT_EQ(media.startingMode("c", srp36), HPMode::media);

    // When a failure reaches the limit, the answer is classic at once: here media falls past
    // framebuffer on the first failure.
    HPPolicy one(true, false, 1);
    EXPECT_EQ(one.recordFailure("d", HPMode::media, HPStage::login), HPMode::classic);
    EXPECT_TRUE(one.record("d").disabled);
    one.reset("e");
    EXPECT_EQ(one.macs.at("e"), HPPolicy::MacRecord{});

    // A downgrade is suspected when a Mac once offered 33 or 36 and now offers neither, which
    // includes an empty list. Without an earlier sighting there is nothing to compare with, and an
    // offer of 30 alone is not recorded.
    HPPolicy noted;
    EXPECT_FALSE(noted.downgradeSuspected("m", Bytes{1, 2}));
    noted.noteOffered(Bytes{30}, "m");
    EXPECT_TRUE(noted.macs.empty());
    noted.noteOffered(Bytes{2, 33}, "m");
    EXPECT_TRUE(noted.downgradeSuspected("m", Bytes{1, 2}));
    EXPECT_TRUE(noted.downgradeSuspected("m", Bytes{}));
    EXPECT_FALSE(noted.downgradeSuspected("m", Bytes{36}));
    // A later offer without SRP must not erase the sighting, or one such offer would switch off
    // the check.
    noted.noteOffered(Bytes{}, "m");
    EXPECT_TRUE(noted.record("m").sawSRP);
}

TEST(HPPolicy, JsonForm) {
    HPPolicy policy(true, true, 5);
    // The two records cover both ends: a default one, whose unset optional members are left out of
    // the JSON, and one with a value in each field.
    policy.macs["plain"] = {};
    policy.macs["full"] = {2, true, HPMode::media, true, 4};
    const Bytes json = *policy.encoded();
    EXPECT_EQ(*HPPolicy::decode(json), policy);
    const std::string s = textOf(json);
    EXPECT_NE(s.find(R"("plain":{"consecutiveFailures":0,"disabled":false,"sawSRP":false})"), std::string::npos) << s;
    EXPECT_NE(s.find(R"("lastGoodMode":2)"), std::string::npos) << s;
    EXPECT_EQ(*HPPolicy::decode(text(R"({"enabled":true,"mediaEnabled":false,"maxFailures":3,"macs":{}})")),
              HPPolicy(true, false, 3));
    // Decoding ignores the unknown member x and the order of members, and takes null for an
    // optional member as if it were absent.
    const auto withNulls = HPPolicy::decode(text(
        R"({"x":1,"macs":{"m":{"sawSRP":true,"disabled":false,"consecutiveFailures":1,"lastGoodMode":null,"mediaFailures":null}},"maxFailures":3,"mediaEnabled":false,"enabled":true})"));
    ASSERT_TRUE(withNulls);
    EXPECT_EQ(withNulls->macs.at("m"), (HPPolicy::MacRecord{1, false, std::nullopt, true, std::nullopt}));
    // Required members must be present with the right type, both at the top and in a Mac's record.
    // One bad record, such as a mode of 3, refuses the whole policy.
    const char* refused[] = {
        R"({"enabled":true,"mediaEnabled":false,"maxFailures":3})",
        R"({"enabled":true,"mediaEnabled":false,"maxFailures":3,"macs":null})",
        R"({"enabled":"yes","mediaEnabled":false,"maxFailures":3,"macs":{}})",
        R"({"enabled":true,"mediaEnabled":false,"maxFailures":3,"macs":{"m":{"disabled":false,"sawSRP":true}}})",
        R"({"enabled":true,"mediaEnabled":false,"maxFailures":3,"macs":{"m":{"consecutiveFailures":0,"disabled":false,"sawSRP":true,"lastGoodMode":3}}})",
        "not json",
    };
    for (const char* r : refused) EXPECT_FALSE(HPPolicy::decode(text(r))) << r;
}

// The number sets both the time and the Mac's name, so entries with different numbers never
// compare equal. Dates are whole seconds, as in the file, so that an entry read back equals the
// one written.
HPFailureLog::Entry entry(int n, std::string reason = "refused") {
    return {std::chrono::system_clock::from_time_t(1700000000 + n), "mac-" + std::to_string(n), HPMode::framebuffer,
            HPStage::login, std::move(reason)};
}

std::vector<std::string> lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST(HPFailureLog, BoundedLinesOnDisk) {
    test::TempDir dir;
    ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
    // The path is taken from XDG_DATA_HOME, so the variable has to be set before this call;
    // otherwise the test would work on the user's own log.
    HPFailureLog log = HPFailureLog::standard();
    EXPECT_EQ(log.path(), dir.path() + "/quillmere/hp-failures.jsonl");
    EXPECT_EQ(log.capacity(), 200);
    EXPECT_TRUE(log.entries().empty());
    log.clear();  // nothing there: nothing happens

    // The first append has to create the file. Its line must end with a newline, so that the next
    // entry starts on a line of its own.
    log.append(entry(0));
    std::ifstream first(log.path(), std::ios::binary);
    const std::string whole((std::istreambuf_iterator<char>(first)), {});
    EXPECT_EQ(std::count(whole.begin(), whole.end(), '\n'), 1);
    EXPECT_EQ(whole.back(), '\n');
    struct stat st {};
    ASSERT_EQ(::stat(log.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // With entry 0 this makes 201 appends for a capacity of 200: the oldest is dropped and entries
    // 1 to 200 remain in order.
    for (int n = 1; n <= 200; ++n) log.append(entry(n));
    const auto all = log.entries();
    ASSERT_EQ(all.size(), 200u);
    EXPECT_EQ(all.front(), entry(1));
    EXPECT_EQ(all.back(), entry(200));
    // jq gives a second opinion on the format, independent of the log's own reader. With -s it
    // gathers the lines into one array, and with -e its exit status follows the result.
    if (test::find_program("jq")) {
        // Every line one object with exactly the five members and a date without fractions.
        const auto check = test::shell(
            "jq -e -s 'length == 200 and all(.[]; keys == [\"date\",\"mac\",\"mode\",\"reason\",\"stage\"] and "
            "(.date | test(\"^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$\")))' " + log.path());
        EXPECT_EQ(check.exit_status, 0) << check.output;
    }
    EXPECT_EQ(lines(log.path()).back(),
              R"({"date":"2023-11-14T22:16:40Z","mac":"mac-200","mode":1,"reason":"refused","stage":"login"})");

    // Cut to 300 user-perceived characters; a letter with its combining mark counts once.
    HPFailureLog small(dir.file("small.jsonl"), 0);
    // A capacity of 0 is raised to 1, so the newest entry is always kept.
    EXPECT_EQ(small.capacity(), 1);
    std::string accented;
    for (int i = 0; i < 301; ++i) accented += "e\xCC\x81";
    small.append(entry(1, accented));
    // Each accented letter is one byte for e and two for the combining accent. Of 301 letters, 300
    // stay, which is 900 bytes; a cut by bytes or code points would give another size.
    EXPECT_EQ(small.entries().at(0).reason.size(), 300u * 3);
    small.append(entry(2, std::string(300, 'x')));
    small.append(entry(3, std::string(300, 'y')));
    ASSERT_EQ(small.entries().size(), 1u);
    EXPECT_EQ(small.entries()[0].reason, std::string(300, 'y'));
    auto fractional = entry(4);
    // The fraction is cut off, not rounded: 750 ms would otherwise round up to the date of entry
    // 5.
    fractional.date += std::chrono::milliseconds(750);
    small.append(fractional);
    EXPECT_EQ(small.entries()[0].date, entry(4).date);

    // Bad lines are skipped when read and gone after the next append.
    std::ofstream(dir.file("mixed.jsonl"))
        << HPFailureLog::encodeLine(entry(1)) << "\nnot json\n\n"
        << R"({"date":"2023-11-14T22:26:20Z","mac":"m","mode":3,"stage":"login","reason":""})" << "\n"
        << R"({"date":"2023-11-14T22:26:20Z","mac":"m","mode":1,"stage":"Login","reason":""})" << "\n"
        << R"({"date":"2023-11-14T22:26:20.5Z","mac":"m","mode":1,"stage":"login","reason":""})" << "\n"
        << R"({"date":"2023-11-14T22:26:20Z","mac":"m","mode":1,"stage":"login"})" << "\n"
        << HPFailureLog::encodeLine(entry(2)) << "\n";
    HPFailureLog mixed(dir.file("mixed.jsonl"), 10);
    // Between the two good entries stand, besides the text and the blank line, a mode out of
    // range, a stage in the wrong case, a date with a fraction and an entry without a reason.
    EXPECT_EQ(mixed.entries(), (std::vector<HPFailureLog::Entry>{entry(1), entry(2)}));
    mixed.append(entry(3));
    EXPECT_EQ(lines(mixed.path()).size(), 3u);
    mixed.clear();
    EXPECT_TRUE(mixed.entries().empty());

    // Two logs of one file lose nothing of each other's appends.
    HPFailureLog a(dir.file("shared.jsonl"), 1000), b(dir.file("shared.jsonl"), 1000);
    // The capacity of 1000 is well above the 80 appends, so a lower count could only come from one
    // log overwriting the other's lines.
    std::thread ta([&] { for (int n = 0; n < 40; ++n) a.append(entry(n)); });
    std::thread tb([&] { for (int n = 0; n < 40; ++n) b.append(entry(100 + n)); });
    ta.join();
    tb.join();
    EXPECT_EQ(a.entries().size(), 80u);
    ::unsetenv("XDG_DATA_HOME");
}

TEST(HPFailureLog, Dates) {
    using std::chrono::system_clock;
    EXPECT_EQ(HPFailureLog::formatDate(system_clock::from_time_t(0)), "1970-01-01T00:00:00Z");
    EXPECT_EQ(HPFailureLog::parseDate("2024-02-29T23:59:59Z"), system_clock::from_time_t(1709251199));
    // A clock that counts nanoseconds in 64 bits reaches from 1677 to 2262. These dates lie just
    // inside; the years 5116, 1326 and 0000 below would overflow it and must be refused.
    EXPECT_TRUE(HPFailureLog::parseDate("1678-01-01T00:00:00Z"));
    EXPECT_TRUE(HPFailureLog::parseDate("2261-12-31T23:59:59Z"));
    // One exact form is accepted: real calendar days, a T, a closing Z, no fraction, no offset and
    // ASCII digits only. The seventh string begins with a full-width 2.
    for (const char* bad : {"2023-02-29T00:00:00Z", "2023-13-01T00:00:00Z", "2023-01-01T00:00:00", "2023-01-01 00:00:00Z",
                            "2023-01-01T00:00:00.0Z", "2023-01-01T00:00:00+00:00", "２023-01-01T00:00:00Z",
                            "5116-11-14T22:16:40Z", "1326-11-14T22:16:40Z", "0000-01-01T00:00:00Z"}) {
        EXPECT_FALSE(HPFailureLog::parseDate(bad)) << bad;
    }
}

}  // namespace
}  // namespace qm::hp
