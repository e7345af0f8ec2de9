/*
 * Checks how lines of an SSH authorized_keys file are cleaned, compared, added, marked and
 * removed. The functions work on strings alone: the file's contents go in and the new contents
 * come out, with nullopt when there is nothing to write. The key, meaning type and blob, decides
 * whether two lines are the same, while options before it and the comment after it do not. A
 * marker placed as the comment is what later finds a device's line for removal. All of this rests
 * on telling the real key from key-like text inside quoted options.
 */
#include "kit/channel/authorized_keys.h"

#include "kit/coding/base64.h"

#include <gtest/gtest.h>

namespace qm::channel {
namespace {

namespace AK = AuthorizedKeys;

// Public keys made by ssh-keygen (comments removed).
constexpr std::string_view ed25519 = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIEKuxIueTKY5N9SQkLz5ooeFFyEY6NfrJBLQjMdWRD3X";
constexpr std::string_view ecdsa =
    "ecdsa-sha2-nistp256 "
    "AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBGcZlfHF65HaRR+qZqP1Dv32tecffY2NRnF+JONk9l+cJCXNyPLeBRQYzFV5"
    "VeA4EZpiMYruccfgtHHEBX4kpTI=";
// Serves both sides of one rule: this type is refused for a new line, yet a line already in the
// file with it is still recognised, compared and removed.
constexpr std::string_view rsa =
    "ssh-rsa "
    "AAAAB3NzaC1yc2EAAAADAQABAAAAgQD2GgM7KjQZaNldeRayDe0zcZCCC9Bufw8Q8ytxi3q/ImW7ylRAk18StXzqdCrivpzcoH5LDc1D7+HBW4lYEH"
    "koyKuXt6yaZxpUBCIchvCKgStZFDnKn3qpKCNpDK8FLwWHSpfTi4S+lz2J/awCmLPQvepfKLh4EWaKqTWwv94+yw==";

// Builds a blob that opens as SSH blobs do, with a length and then the type name, but lets the
// length be wrong. For "ssh-ed25519" 11 is true, 0 reads an empty name, and 64 reads on into the
// filler. As 81 bytes follow the length, 64 still fits, so that row fails on the name and not on
// running out of bytes.
std::string blobKey(std::string_view type, std::uint32_t declaredLength) {
    std::vector<std::uint8_t> blob{std::uint8_t(declaredLength >> 24), std::uint8_t(declaredLength >> 16),
                                   std::uint8_t(declaredLength >> 8), std::uint8_t(declaredLength)};
    blob.insert(blob.end(), type.begin(), type.end());
    blob.resize(blob.size() + 70, 0x42);
    return coding::base64Encode(blob);
}

TEST(AuthorizedKeys, ValidatesRealLines) {
    const std::string ed(ed25519), ec(ecdsa);
    struct Case {
        std::string line;
        std::optional<std::string> expected;
    };
    // Outer blanks are trimmed and inner double spaces kept; a tab or a non-ASCII letter inside
    // the comment is dropped. A line break refuses the whole line, since what follows it would
    // become an entry of its own. substr(12) cuts off "ssh-ed25519 " and leaves the bare blob.
    const Case cases[] = {
        {ed, ed},
        {ec + " phone@home", ec + " phone@home"},
        {"  \t" + ed + " Zoë's  phone\t ", ed + " Zo's  phone"},
        {ed + " tab\there", ed + " tabhere"},
        {std::string(rsa) + " old", std::nullopt},
        {ed + " line\nbreak", std::nullopt},
        {"ssh-ed25519", std::nullopt},
        {"ssh-ed25519 not*base64", std::nullopt},
        {"ecdsa-sha2-nistp256 " + std::string(ed25519.substr(12)), std::nullopt},  // blob names another type
        {"ssh-ed25519 " + blobKey("ssh-ed25519", 0), std::nullopt},
        {"ssh-ed25519 " + blobKey("ssh-ed25519", 64), std::nullopt},
        {"ssh-ed25519 " + blobKey("ssh-ed25519", 11), "ssh-ed25519 " + blobKey("ssh-ed25519", 11)},
        {ed + " " + std::string(5000, 'x'), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(AK::validated(c.line), c.expected) << c.line;
    // Compares the whole set, so allowing another type means changing this line too.
    EXPECT_EQ(AK::allowedTypes(), (std::set<std::string>{"ssh-ed25519", "ecdsa-sha2-nistp256"}));
}

TEST(AuthorizedKeys, AddsOnlyNewKeysAndKeepsTheContents) {
    const std::string ed(ed25519), ec(ecdsa);
    EXPECT_EQ(AK::adding(ed, ""), ed + "\n");
    // Contents without a final line break get one first; otherwise the key would be glued to
    // "word".
    EXPECT_EQ(AK::adding(ed, "word"), "word\n" + ed + "\n");
    EXPECT_EQ(AK::adding(ec + " new", ed + "\n"), ed + "\n" + ec + " new\n");
    // The key counts as present although the file's line has an option in front and another
    // comment.
    EXPECT_EQ(AK::adding(ed + " other comment", "command=\"/bin/false\" " + ed + " old\n"), std::nullopt);
    // A refused type gives nullopt as well, so the result alone does not tell refusal from a key
    // already there.
    EXPECT_EQ(AK::adding(std::string(rsa), ""), std::nullopt);
}

// A multi-byte sequence cut short must not hide the line break after it: neither inside a sent
// line nor in the file, where the key would otherwise look absent and be added twice.
TEST(AuthorizedKeys, TruncatedUtf8DoesNotSwallowLineBreaks) {
    const std::string ed(ed25519), ec(ecdsa);
    // Each of these ends in a lead byte that promises more bytes than follow. A decoder that
    // skipped ahead by the promised length would take the line break as part of the character.
    for (const std::string cut : {"\xC3", "\xE2\x80", "\xF1\xF1\xF1", "\xF0\x9F\x98"}) {
        EXPECT_EQ(AK::validated(ed + " x" + cut + "\n" + ec), std::nullopt);
        const std::string contents = "# old" + cut + "\n" + ed + "\n";
        EXPECT_EQ(AK::adding(ed + " again", contents), std::nullopt);
        auto once = AK::adding(ed, "# old" + cut);
        // ASSERT, because the next line dereferences the result.
        ASSERT_TRUE(once.has_value());
        EXPECT_EQ(AK::adding(ed, *once), std::nullopt);
    }
    EXPECT_EQ(AK::validated(ed + " Zo\xC3\xAB\xE2\x80\xA8more"), std::nullopt);  // a whole U+2028 still breaks
}

TEST(AuthorizedKeys, MarksFindsAndRemovesDeviceLines) {
    const std::string ed(ed25519), ec(ecdsa), rs(rsa);
    const std::string marker = "quillmere-device-0123abcd";
    EXPECT_FALSE(AK::isMarked(ed, marker));
    EXPECT_TRUE(AK::isMarked(ed + " " + marker, marker));
    EXPECT_FALSE(AK::isMarked("# " + ed + " " + marker, marker));
    EXPECT_TRUE(AK::isMarked(rs + " " + marker, marker));  // present in the file, so still recognised
    EXPECT_TRUE(AK::isMarkedWithPrefix(ed + " " + marker, "quillmere-device-"));
    EXPECT_FALSE(AK::isMarkedWithPrefix(ed + " someone", "quillmere-device-"));
    // Options and comments differ on both sides, and the type need not be one that may be added.
    EXPECT_TRUE(AK::sameKey(rs + " a", "from=\"10.0.0.1\" " + rs + " b"));
    EXPECT_FALSE(AK::sameKey(ed, ec));

    // The marker replaces the old comment, while the options in front stay as they were.
    EXPECT_EQ(AK::marking("command=\"x\" " + ed + " old comment", marker), "command=\"x\" " + ed + " " + marker);
    EXPECT_EQ(AK::marking("ssh-ed25519  AAAA rest", marker), std::nullopt);  // two spaces: not found verbatim
    EXPECT_EQ(AK::marking("no key here", marker), std::nullopt);

    const std::string contents = "# keys\n" + ed + " " + marker + "\n\n" + ec + " laptop\n" + rs + " " + marker + "\n";
    // Both marked lines go with their line breaks; the blank line and the unmarked key stay.
    EXPECT_EQ(AK::removing(marker, contents), "# keys\n\n" + ec + " laptop\n");
    EXPECT_EQ(AK::removing("other-marker", contents), std::nullopt);
}

TEST(AuthorizedKeys, OptionsAreReadWithTheirQuoting) {
    // A key type inside a quoted option is part of the option, as sshd reads it.
    const std::string ed(ed25519), ec(ecdsa);
    const std::string marker = "quillmere-device:0123abcd";
    struct Case {
        std::string line;
        std::optional<std::string> key;
    };
    // A blank ends the options only outside quotes, and an escaped quote does not close them. A
    // tab separates as well as a space, and several spaces before the key are accepted.
    const Case cases[] = {
        {"command=\"x ssh-foo y\" " + ed + " me@laptop", ed},
        {"command=\"echo \\\"ssh-rsa z\\\" done\" " + ed, ed},
        {"from=\"10.0.0.1\",command=\"a b\" " + ec + " c", ec},
        {"restrict\t" + ed, ed},
        {"restrict,command=\"" + ec + "\"  " + ed + " c", ed},
        {"command=\"x " + ed, std::nullopt},  // the quote never closes
        {"command=\"" + ed + "\"", std::nullopt},
        {"\t# " + ed, std::nullopt},
        {"environment=\"A=B\"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(AK::keyPart(c.line), c.key) << c.line;

    // Holds two keys: the one inside the quotes is option text, and the one after them is the
    // line's key.
    const std::string optioned = "command=\"x " + ec + " y\" " + ed + " old comment";
    EXPECT_TRUE(AK::sameKey(optioned, ed));
    EXPECT_FALSE(AK::sameKey(optioned, ec));
    EXPECT_EQ(AK::marking(optioned, marker), "command=\"x " + ec + " y\" " + ed + " " + marker);
    // The marker here is inside the option and not the line's comment. Taking it for a mark would
    // let removing delete somebody else's line.
    EXPECT_FALSE(AK::isMarked("command=\"" + ec + " " + marker + "\" " + ed, marker));
    EXPECT_TRUE(AK::isMarked("command=\"x ssh-foo y\" " + ed + " " + marker, marker));
    const std::string contents = "command=\"x ssh-foo y\" " + ed + " user\n" + ec + " " + marker + "\n";
    EXPECT_EQ(AK::adding(ed + " again", contents), std::nullopt);
    EXPECT_EQ(AK::removing(marker, contents), "command=\"x ssh-foo y\" " + ed + " user\n");
}

}  // namespace
}  // namespace qm::channel
