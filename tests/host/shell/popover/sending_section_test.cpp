/*
 * Checks how outgoing transfers become rows of the popover: byte counts as text, a status sentence
 * for each state, and the symbol, buttons and progress beside it. The transfers are made by hand,
 * so no engine or phone takes part. sendingSection keeps the order of the list it is given and
 * asks a callback which transfers can be retried.
 */
#include "host/shell/popover/sending_section.h"
#include "host/wording/linux_words.h"

#include <gtest/gtest.h>

namespace qm::host::popover {
namespace {

using TransferState = transfers::OutgoingTransfer::State;

// No size means that the size is not known yet, which differs from a size of zero: both the status
// text and the progress depend on it. Each transfer gets a fresh id, so rows can be matched to
// their transfers.
transfers::OutgoingTransfer sendingTransfer(TransferState state, std::optional<std::uint64_t> size, std::uint64_t sent = 0,
                                     std::string reason = {}) {
    transfers::OutgoingTransfer t;
    t.id = coding::Uuid::random();
    t.name = "Photos.zip";
    t.phone = "Pocket";
    t.state = state;
    t.size = size;
    t.sent = sent;
    t.reason = std::move(reason);
    return t;
}

TEST(SendingSection, FileSizesReadAsPeopleWriteThem) {
    // Units are powers of 1000, with no decimals for KB, up to one for MB and two for GB; trailing
    // zeros are dropped. The unit is chosen after rounding: 999'500 would round to 1000 KB and so
    // becomes 1 MB, and 999'960'000 would be 1000.0 MB and becomes 1 GB.
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0 bytes"},          {1, "1 byte"},          {999, "999 bytes"},     {1000, "1 KB"},
        {1499, "1 KB"},          {1500, "2 KB"},         {999'499, "999 KB"},    {999'500, "1 MB"},
        {1'250'000, "1.3 MB"},   {3'000'000, "3 MB"},    {999'960'000, "1 GB"},  {2'346'000'000, "2.35 GB"},
        {1'000'000'000'000, "1 TB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(fileByteCount(bytes), text) << bytes;
}

TEST(SendingSection, StatusLinesFollowTheState) {
    // The phone's name stands in each line as given.
    const std::string pocket = wording::givenName("Pocket");
    // Preparing has two wordings, told apart by the size: without one the file is still being
    // zipped, with one it waits its turn. An unknown size during sending is shown as "?". A failed
    // transfer shows its reason word for word.
    const std::pair<transfers::OutgoingTransfer, std::string> cases[] = {
        {sendingTransfer(TransferState::preparing, std::nullopt), "Zipping for " + pocket + "\u2026"},
        {sendingTransfer(TransferState::preparing, 10), "Waiting to send to " + pocket + "\u2026"},
        {sendingTransfer(TransferState::sending, 3'000'000, 1'250'000), "To " + pocket + " \u00B7 1.3 MB of 3 MB"},
        {sendingTransfer(TransferState::sending, std::nullopt, 0), "To " + pocket + " \u00B7 0 bytes of ?"},
        {sendingTransfer(TransferState::checking, 10, 10), "To " + pocket + " \u00B7 checking\u2026"},
        {sendingTransfer(TransferState::paused, 10, 4), "Waiting for " + pocket + " to reconnect"},
        {sendingTransfer(TransferState::delivered, 10, 10), "On " + pocket + " \u00B7 Ready to save"},
        {sendingTransfer(TransferState::cancelled, 10), "Cancelled"},
        {sendingTransfer(TransferState::failed, 10, 0, "The phone didn\u2019t respond to this transfer."),
         "The phone didn\u2019t respond to this transfer."},
    };
    // The state's name is added to the message because the rows share this line.
    for (const auto& [t, text] : cases) EXPECT_EQ(transferStatusText(t), text) << stateName(t.state);
}

TEST(SendingSection, RowsCarrySymbolsButtonsAndProgressInTheEnginesOrder) {
    const std::vector<transfers::OutgoingTransfer> list = {
        sendingTransfer(TransferState::sending, 400, 100),      sendingTransfer(TransferState::sending, 0, 0),
        sendingTransfer(TransferState::checking, std::nullopt), sendingTransfer(TransferState::paused, 10, 5),
        sendingTransfer(TransferState::delivered, 10, 10),      sendingTransfer(TransferState::failed, 10, 0, "gone"),
        sendingTransfer(TransferState::cancelled, 10),          sendingTransfer(TransferState::preparing, std::nullopt),
    };
    // The callback accepts a single id, that of the failed transfer, so a retry button in another
    // row would be a mistake.
    const auto retryable = list[5].id;
    const auto section = sendingSection(list, [&](const coding::Uuid& id) { return id == retryable; });
    // An ASSERT, since the loop below indexes both lists and must not run when their lengths
    // differ.
    ASSERT_EQ(section.rows.size(), list.size());
    // The list holds finished transfers as well, which is what makes "Clear" worth offering.
    EXPECT_TRUE(section.clear);
    struct Expected {
        const char* symbol;
        StateColor color;
        bool retry, stop;
        std::optional<double> progress;
    };
    // Progress is sent over size: 100 of 400 gives 0.25. A size of zero counts as complete, which
    // avoids dividing by zero, and an unknown size while checking gives 0. The other states have
    // no progress at all, even a paused transfer with half its bytes sent. Stop is offered until a
    // transfer is delivered, failed or cancelled.
    const Expected expected[] = {
        {"arrow.up.circle", StateColor::secondary, false, true, 0.25},
        {"arrow.up.circle", StateColor::secondary, false, true, 1.0},
        {"arrow.up.circle", StateColor::secondary, false, true, 0.0},
        {"pause.circle", StateColor::secondary, false, true, std::nullopt},
        {"checkmark.circle.fill", StateColor::green, false, false, std::nullopt},
        {"exclamationmark.triangle.fill", StateColor::orange, true, false, std::nullopt},
        {"xmark.circle", StateColor::secondary, false, false, std::nullopt},
        {"arrow.up.circle", StateColor::secondary, false, true, std::nullopt},
    };
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto& row = section.rows[i];
        EXPECT_EQ(row.id, list[i].id) << i;
        EXPECT_EQ(row.symbol, expected[i].symbol) << i;
        EXPECT_EQ(row.color, expected[i].color) << i;
        EXPECT_EQ(row.retry, expected[i].retry) << i;
        EXPECT_EQ(row.stop, expected[i].stop) << i;
        EXPECT_EQ(row.progress, expected[i].progress) << i;
        EXPECT_EQ(row.status, transferStatusText(list[i])) << i;
    }
    // Only active transfers: no "Clear".
    EXPECT_FALSE(sendingSection({list[0], list[3]}, {}).clear);
}

}  // namespace
}  // namespace qm::host::popover
