// The portal's answers as the host reads them: a Start answer with its streams (where each
// monitor sits), the restore token and the devices; unknown results skipped; answers of the wrong
// shape refused. And the request paths the answers come on.
#include <dbus/dbus.h>
#include <gtest/gtest.h>

#include <functional>

#include "platform/portal/portal_bus.h"
#include "platform/portal/portal_messages.h"

namespace qm::platform_portal {
namespace {

// A Response signal whose body `body` writes.
Message responseWith(const std::function<void(DBusMessageIter&)>& body) {
    // The path is the one requestPath gives for the sender 1.7 and the token t.
    Message signal(dbus_message_new_signal("/org/freedesktop/portal/desktop/request/1_7/t", "org.freedesktop.portal.Request",
                                           "Response"));
    DBusMessageIter it;
    dbus_message_iter_init_append(signal.get(), &it);
    // A `body` that writes nothing leaves a signal without arguments, which the "no body" case
    // below relies on.
    body(it);
    return signal;
}

// libdbus reads the value through the pointer and copies it, so the address of a parameter is good
// enough.
void appendU32(DBusMessageIter& it, std::uint32_t value) { dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT32, &value); }

// {key: (ii)}
void appendPairEntry(DBusMessageIter& dict, const char* key, int a, int b) {
    // Each level is opened from its parent and closed in reverse order; a parent must not be
    // written to while its child is open. Dictionary entries and structs take no signature, but a
    // variant has to be told the type of its content, here "(ii)".
    DBusMessageIter entry, variant, fields;
    dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
    // For strings libdbus expects the address of the char pointer, not the pointer itself.
    dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
    dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "(ii)", &variant);
    dbus_message_iter_open_container(&variant, DBUS_TYPE_STRUCT, nullptr, &fields);
    dbus_int32_t x = a, y = b;
    dbus_message_iter_append_basic(&fields, DBUS_TYPE_INT32, &x);
    dbus_message_iter_append_basic(&fields, DBUS_TYPE_INT32, &y);
    dbus_message_iter_close_container(&variant, &fields);
    dbus_message_iter_close_container(&entry, &variant);
    dbus_message_iter_close_container(&dict, &entry);
}

// {key: s}
void appendStringEntry(DBusMessageIter& dict, const char* key, const char* value) {
    // Same nesting as in appendPairEntry, but the variant holds a basic value, so there is no
    // struct level to open and close.
    DBusMessageIter entry, variant;
    dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
    dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
    dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "s", &variant);
    dbus_message_iter_append_basic(&variant, DBUS_TYPE_STRING, &value);
    dbus_message_iter_close_container(&entry, &variant);
    dbus_message_iter_close_container(&dict, &entry);
}

// A Start answer: code 0, two monitors side by side, a token, the devices, and an unknown result.
Message startAnswer() {
    // Builds the body as the reader expects it, a code followed by a dictionary of results, with
    // the nested stream list written container by container.
    return responseWith([](DBusMessageIter& it) {
        appendU32(it, 0);
        DBusMessageIter results;
        dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &results);
        {
            DBusMessageIter entry, variant, streams;
            const char* key = "streams";
            dbus_message_iter_open_container(&results, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
            dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
            // The variant is given the full type of its content, "a(ua{sv})", while the array
            // opened inside it is given only the type of one element, "(ua{sv})". Mixing up the
            // two makes the message invalid.
            dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "a(ua{sv})", &variant);
            dbus_message_iter_open_container(&variant, DBUS_TYPE_ARRAY, "(ua{sv})", &streams);
            const struct {
                std::uint32_t node;
                int x, width;
            } monitors[] = {{41, 0, 1280}, {42, 1280, 1920}};
            // The second monitor starts at x 1280, exactly where the first one's width of 1280
            // ends, so a reader that mixed up the two streams or their positions would be noticed.
            for (const auto& m : monitors) {
                DBusMessageIter item, props;
                dbus_message_iter_open_container(&streams, DBUS_TYPE_STRUCT, nullptr, &item);
                appendU32(item, m.node);
                dbus_message_iter_open_container(&item, DBUS_TYPE_ARRAY, "{sv}", &props);
                appendPairEntry(props, "position", m.x, 0);
                appendPairEntry(props, "size", m.width, 720);
                appendStringEntry(props, "id", "monitor");
                // Nothing below reads this property back; it is there so that the reader has to
                // step over an entry and still return the rest of the stream.
                appendStringEntry(props, "mapping_id", "unknown to us");
                dbus_message_iter_close_container(&item, &props);
                dbus_message_iter_close_container(&streams, &item);
            }
            // From here the levels close from the inside out: the stream list, its variant, the
            // entry and, after the block, the results.
            dbus_message_iter_close_container(&variant, &streams);
            dbus_message_iter_close_container(&entry, &variant);
            dbus_message_iter_close_container(&results, &entry);
        }
        dbus_message_iter_close_container(&it, &results);
    });
}

TEST(PortalMessages, AStartAnswerWithItsStreams) {
    // The options writer and the reader meet: the token and devices go through a{sv}.
    auto answer = responseWith([](DBusMessageIter& it) {
        appendU32(it, 0);
        // The types matter as much as the keys, since the reader checks what it finds: `devices`
        // goes out as an unsigned 32-bit number and comes back as 3. `clipboard_enabled` has no
        // expectation below and must not disturb the others.
        appendOptions(it, {{"restore_token", std::string("f3a1")}, {"devices", std::uint32_t(3)},
                           {"clipboard_enabled", true}, {"session_handle", std::string("/s/1")}});
    });
    auto read = readResponse(answer.get());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->code, PortalResponse::Code::granted);
    EXPECT_EQ(read->restoreToken, "f3a1");
    EXPECT_EQ(read->devices, 3u);
    EXPECT_EQ(read->sessionHandle, "/s/1");
    // An answer without a streams entry is still valid and simply has none.
    EXPECT_TRUE(read->streams.empty());

    // The message is released at the end of this statement, so the streams examined below must not
    // refer to its memory.
    auto started = readResponse(startAnswer().get());
    ASSERT_TRUE(started);
    ASSERT_EQ(started->streams.size(), 2u);
    EXPECT_EQ(started->streams[0].node, 41u);
    // The area joins two separate properties, position (0, 0) and size (1280, 720). For the second
    // stream, (1280, 0) and (1920, 720) become {1280, 0, 1920, 720}.
    EXPECT_EQ(started->streams[0].area, (StreamArea{0, 0, 1280, 720}));
    EXPECT_EQ(started->streams[0].id, "monitor");
    EXPECT_EQ(started->streams[1].node, 42u);
    EXPECT_EQ(started->streams[1].area, (StreamArea{1280, 0, 1920, 720}));
}

TEST(PortalMessages, AnswersOfTheWrongShapeAreNone) {
    // Each body breaks one thing, and the reader must return nothing for it. A half-filled answer
    // with default values could pass for a granted one, as granted is code 0.
    const std::vector<std::pair<const char*, std::function<void(DBusMessageIter&)>>> cases = {
        {"no body", [](DBusMessageIter&) {}},
        {"code only", [](DBusMessageIter& it) { appendU32(it, 0); }},
        {"code out of range",
         [](DBusMessageIter& it) {
             // The portal's codes run from 0 to 2, so 3 is the first value outside them. The
             // results that follow are well formed, leaving the code as the only ground for
             // refusal.
             appendU32(it, 3);
             appendOptions(it, {});
         }},
        {"code as text",
         [](DBusMessageIter& it) {
             // The text "0" must not be converted into the code 0: the argument's type is checked,
             // not only its value.
             const char* text = "0";
             dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &text);
             appendOptions(it, {});
         }},
        {"streams that are not a list",
         [](DBusMessageIter& it) {
             appendU32(it, 0);
             // An unknown key is skipped, but a known key holding the wrong type makes the whole
             // answer invalid.
             appendOptions(it, {{"streams", std::string("42")}});
         }},
    };
    for (const auto& [name, body] : cases) EXPECT_FALSE(readResponse(responseWith(body).get())) << name;

    // A refusal is an answer.
    auto refused = readResponse(responseWith([](DBusMessageIter& it) {
                                    // Code 1 with an empty dictionary has the right shape, so the
                                    // caller gets an answer saying cancelled, which it can tell
                                    // apart from an unreadable one.
                                    appendU32(it, 1);
                                    appendOptions(it, {});
                                }).get());
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, PortalResponse::Code::cancelled);
}

// The sender's leading colon is dropped and its dots become underscores, since neither may stand
// in an object path: ":1.42" turns into "1_42". A name without the colon is accepted as well.
// Knowing the path beforehand lets a caller listen before it sends the request.
TEST(PortalMessages, RequestPathsFollowTheSender) {
    EXPECT_EQ(requestPath(":1.42", "quillmere3"), "/org/freedesktop/portal/desktop/request/1_42/quillmere3");
    EXPECT_EQ(requestPath("1.7", "t"), "/org/freedesktop/portal/desktop/request/1_7/t");
}

}  // namespace
}  // namespace qm::platform_portal
