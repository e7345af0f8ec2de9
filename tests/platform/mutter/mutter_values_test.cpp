// What the host reads of mutter's and GNOME Shell's answers, from messages as they send them
// (fixtures/make.py made them with GLib's D-Bus code; one is headless mutter's own answer): the
// logical monitors with their scale, turn and layout, the clipboard owner's offer in both of its
// shapes, transfer requests, the shell's windows and a stream's place; answers of the wrong shape
// are no answers. And the options a call carries.
#include <dbus/dbus.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>

#include "platform/mutter/mutter_values.h"
#include "tests/support/checkout_dirs.h"

namespace qm::platform_mutter {
namespace {

// dbus_message_demarshal and dbus_message_new_method_call each hand the caller one reference; this
// deleter gives that one back, so a Message must be the sole owner of it.
struct Unref {
    void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using Message = std::unique_ptr<DBusMessage, Unref>;

// Reads the whole file in binary and lets libdbus parse it as one message. A file that can't be
// opened gives no bytes, which don't parse either, so both failures end in the expectation below
// and a null Message.
Message fixture(const std::string& name) {
    std::ifstream file(test::sourcePath("tests/platform/mutter/fixtures/" + name), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    DBusError error;
    dbus_error_init(&error);
    Message message(dbus_message_demarshal(bytes.data(), int(bytes.size()), &error));
    // Needed when parsing failed, as libdbus then allocated the error's text; on an error that was
    // never set it does nothing.
    dbus_error_free(&error);
    EXPECT_TRUE(message) << name;
    return message;
}

TEST(MutterValues, LogicalMonitorsTakeTheirScaleTurnAndLayout) {
    // The temporary Message lives only to the end of this statement, while the result is examined
    // in the lines after it. So what the reader returns must not point into the message.
    const auto headless = readCurrentState(fixture("state_headless_mutter.msg").get());
    ASSERT_TRUE(headless);
    ASSERT_EQ(headless->size(), 1u);
    EXPECT_EQ((*headless)[0].connector, "Meta-0");
    EXPECT_TRUE((*headless)[0].primary);
    EXPECT_EQ((*headless)[0].bounds, (platform_display::Rect{0, 0, 1280, 720}));

    const auto two = readCurrentState(fixture("state_two_scaled.msg").get());
    ASSERT_TRUE(two);
    ASSERT_EQ(two->size(), 2u);
    EXPECT_EQ((*two)[0].connector, "eDP-1");
    EXPECT_TRUE((*two)[0].builtIn);
    EXPECT_FALSE((*two)[0].primary);
    EXPECT_EQ((*two)[0].bounds, (platform_display::Rect{0, 0, 1280, 800})) << "2560x1600 at scale 2";
    EXPECT_EQ((*two)[0].displayName, "Screen eDP-1");
    // The left edge at 1280 is the first monitor's width after scaling, not its 2560 pixels: the
    // bounds of both monitors share one scaled coordinate space.
    EXPECT_EQ((*two)[1].bounds, (platform_display::Rect{1280, 0, 1080, 1920})) << "turned a quarter";
    EXPECT_TRUE((*two)[1].primary);

    const auto physical = readCurrentState(fixture("state_physical.msg").get());
    ASSERT_TRUE(physical);
    ASSERT_EQ(physical->size(), 1u);
    EXPECT_EQ((*physical)[0].bounds, (platform_display::Rect{0, 0, 2560, 1600})) << "a physical layout is not scaled";

    const auto partial = readCurrentState(fixture("state_no_mode.msg").get());
    // A well-formed answer with no usable monitor is an empty list, while the wrong shape and a
    // null message below give no list at all. Callers can tell the two apart.
    ASSERT_TRUE(partial);
    EXPECT_TRUE(partial->empty()) << "no current mode, or a monitor not listed: left out";

    EXPECT_FALSE(readCurrentState(fixture("state_wrong_shape.msg").get()));
    EXPECT_FALSE(readCurrentState(nullptr));
}

TEST(MutterValues, TheClipboardOwnerTransfersAndWindows) {
    const auto owner = readSelectionOwner(fixture("owner_struct.msg").get());
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->mimeTypes, (std::vector<std::string>{"text/plain;charset=utf-8", "x-kde-passwordManagerHint"}));
    EXPECT_FALSE(owner->sessionIsOwner);
    const auto ours = readSelectionOwner(fixture("owner_plain.msg").get());
    ASSERT_TRUE(ours);
    EXPECT_EQ(ours->mimeTypes, (std::vector<std::string>{"text/plain"}));
    EXPECT_TRUE(ours->sessionIsOwner);
    // An owner without types still counts as an answer, so a cleared clipboard is not mistaken for
    // a message that could not be read.
    const auto cleared = readSelectionOwner(fixture("owner_cleared.msg").get());
    ASSERT_TRUE(cleared);
    EXPECT_TRUE(cleared->mimeTypes.empty());
    EXPECT_FALSE(readSelectionOwner(fixture("transfer.msg").get())) << "a transfer is no owner";

    const auto transfer = readSelectionTransfer(fixture("transfer.msg").get());
    ASSERT_TRUE(transfer);
    EXPECT_EQ(transfer->mimeType, "text/plain;charset=utf-8");
    EXPECT_EQ(transfer->serial, 7u);
    EXPECT_FALSE(readSelectionTransfer(fixture("transfer_wrong_shape.msg").get()));

    const auto windows = readShellWindows(fixture("windows.msg").get());
    ASSERT_TRUE(windows);
    ASSERT_EQ(windows->size(), 2u);
    // The windows are picked by id, so the test holds in whichever order the reader lists them. If
    // neither had id 1001, the title check below would fail.
    const auto& terminal = (*windows)[0].id == 1001 ? (*windows)[0] : (*windows)[1];
    const auto& editor = (*windows)[0].id == 1001 ? (*windows)[1] : (*windows)[0];
    EXPECT_EQ(terminal.title, "~ — Terminal");
    EXPECT_EQ(terminal.wmClass, "gnome-terminal-server");
    EXPECT_TRUE(terminal.hasFocus);
    EXPECT_EQ(terminal.width, 1200);
    EXPECT_EQ(terminal.height, 700);
    EXPECT_EQ(editor.title, "");
    EXPECT_TRUE(editor.hidden);
    // The same message holds two windows; with a limit of 1 the reader stops at one and still
    // succeeds instead of refusing the answer.
    EXPECT_EQ(readShellWindows(fixture("windows.msg").get(), 1)->size(), 1u) << "at most the limit";
    EXPECT_FALSE(readShellWindows(fixture("owner_plain.msg").get()));
}

TEST(MutterValues, AStreamsPlaceAndTheOptionsACallCarries) {
    auto reply = fixture("parameters.msg");
    DBusMessageIter it;
    // The reader takes an iterator, not a message, so it has to be placed on the first argument
    // here. The init call returns false for a message without arguments.
    ASSERT_TRUE(dbus_message_iter_init(reply.get(), &it));
    const auto parameters = readStreamParameters(it);
    ASSERT_TRUE(parameters);
    EXPECT_EQ(parameters->position, (std::pair<int, int>{1280, 0}));
    EXPECT_EQ(parameters->size, (std::pair<int, int>{1920, 1080}));
    EXPECT_EQ(parameters->outputName, "DP-2");

    // Every kind of option, read back as the bus carries it.
    Message call(dbus_message_new_method_call("org.gnome.Mutter.ScreenCast", "/s", "org.gnome.Mutter.ScreenCast.Session",
                                              "RecordWindow"));
    DBusMessageIter out;
    dbus_message_iter_init_append(call.get(), &out);
    // The C++ type of each value decides the D-Bus type it is sent as: a bool goes out as b, a
    // vector of strings as as. The window id is 2^40, which doesn't fit in 32 bits, so it has to
    // travel as t.
    ASSERT_TRUE(appendOptions(out, {{"cursor-mode", cursor_mode::metadata},
                                    {"window-id", std::uint64_t(1) << 40},
                                    {"is-recording", false},
                                    {"remote-desktop-session-id", std::string("f00")},
                                    {"mime-types", std::vector<std::string>{"text/plain", "UTF8_STRING"}}}));
    // The message's signature shows only the outer dictionary. The type of each value is written
    // inside its variant, in the body, which is why the message is marshalled next and its bytes
    // searched.
    EXPECT_STREQ(dbus_message_get_signature(call.get()), "a{sv}");
    char* bytes = nullptr;
    int length = 0;
    ASSERT_TRUE(dbus_message_marshal(call.get(), &bytes, &length));
    // The wire bytes contain NULs, so the length must be passed along. The copy is made first
    // because the buffer belongs to libdbus and goes back through dbus_free.
    std::string wire(bytes, std::size_t(length));
    dbus_free(bytes);
    for (const char* signature : {"u", "t", "b", "s", "as"}) EXPECT_NE(wire.find(signature), std::string::npos);
    DBusMessageIter in;
    ASSERT_TRUE(dbus_message_iter_init(call.get(), &in));
    int entries = 0;
    DBusMessageIter array;
    dbus_message_iter_recurse(&in, &array);
    // Past the last entry the type becomes DBUS_TYPE_INVALID, which ends the loop; the count of 5
    // shows that no option was dropped.
    while (dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_DICT_ENTRY) {
        ++entries;
        dbus_message_iter_next(&array);
    }
    EXPECT_EQ(entries, 5);
}

}  // namespace
}  // namespace qm::platform_mutter
