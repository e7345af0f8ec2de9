#include "kit/input/snippet.h"

#include "platform/secret_store/file_secret_store.h"
#include "platform/secret_store/memory_secret_store.h"

#include <gtest/gtest.h>

#include "tests/kit/input/json_bytes.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace qm::input {
namespace {

const coding::Uuid someId = *coding::Uuid::parse("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");

TEST(Snippet, HiddenSnippetsCarryNoText) {
    const auto hidden = Snippet::make(someId, "PIN", "1234", true);
    EXPECT_FALSE(hidden.text);
    EXPECT_EQ(text(coding::encode(hidden).value()),
              R"({"hidden":true,"id":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","name":"PIN"})");
    // A stored record that still holds a hidden snippet's text loses it on reading, so it is not
    // written back in the clear.
    const auto read = coding::decode<Snippet>(
        json(R"({"id":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0","name":"PIN","text":"1234","hidden":true})"));
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, hidden);
    EXPECT_EQ(text(coding::encode(*read).value()).find("1234"), std::string::npos);

    const auto shown = Snippet::make(someId, "Sig", "Best, A.", false);
    EXPECT_EQ(coding::decode<Snippet>(coding::encode(shown).value()).value(), shown);
    const auto noText = coding::decode<Snippet>(json(R"({"id":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","name":"x","hidden":false})"));
    ASSERT_TRUE(noText);
    EXPECT_FALSE(noText->text);
    EXPECT_NE(std::hash<Snippet>{}(shown), std::hash<Snippet>{}(Snippet::make(someId, "Sig", std::nullopt, false)));
}

TEST(Snippet, BadJson) {
    struct Case {
        const char* json;
        coding::ErrorKind kind;
        const char* path;
    };
    const Case cases[] = {
        {R"({"id":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","name":"x"})", coding::ErrorKind::keyNotFound, "hidden"},
        {R"({"name":"x","hidden":false})", coding::ErrorKind::keyNotFound, "id"},
        {R"({"id":"not-a-uuid","name":"x","hidden":false})", coding::ErrorKind::dataCorrupted, "id"},
        {R"({"id":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","name":3,"hidden":false})", coding::ErrorKind::typeMismatch, "name"},
        {R"({"id":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","name":"x","hidden":"no"})", coding::ErrorKind::typeMismatch, "hidden"},
        {R"({"id":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","name":"x","text":7,"hidden":false})", coding::ErrorKind::typeMismatch, "text"},
    };
    for (const auto& c : cases) {
        const auto read = coding::decode<Snippet>(json(c.json));
        ASSERT_FALSE(read) << c.json;
        EXPECT_EQ(read.error().kind, c.kind) << c.json << "\n" << read.error().text();
        EXPECT_EQ(read.error().pathText(), c.path) << c.json;
    }
}

class HiddenSnippets : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qm-snippets-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }
    std::filesystem::path folder_;
};

TEST_F(HiddenSnippets, TextsLiveInPrivateFilesOnly) {
    const auto store = std::make_shared<secret_store::FileSecretStore>(folder_ / "secrets");
    HiddenSnippetStore snippets("app.quillmere.snippets", store);
    const auto other = coding::Uuid::random();

    EXPECT_EQ(snippets.load(someId, "Type your PIN"), std::nullopt);
    ASSERT_TRUE(snippets.save("first", someId));
    ASSERT_TRUE(snippets.save("s\xC3\xA9" "cret", someId));
    EXPECT_EQ(snippets.load(someId, "Type your PIN"), "s\xC3\xA9" "cret");
    EXPECT_EQ(store->list("app.quillmere.snippets").accounts, std::vector<std::string>{someId.text()});

    const auto file = folder_ / "secrets" /
                      secret_store::FileSecretStore::fileName(channel::keychainItemQuery(someId, snippets.service()));
    struct stat info {};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::ifstream in(file, std::ios::binary);
    const std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(stored, "s\xC3\xA9" "cret");

    // The record written beside it holds no text.
    const auto record = coding::encode(Snippet::make(someId, "PIN", "s\xC3\xA9" "cret", true)).value();
    EXPECT_EQ(text(record).find("cret"), std::string::npos);

    // Stored bytes that are not UTF-8 load with replacement characters.
    const std::uint8_t bad[] = {'a', 0xC3, 0x28, 0xFF};
    ASSERT_EQ(store->write(channel::keychainItemQuery(other, snippets.service()), bad), secret_store::status_success);
    EXPECT_EQ(snippets.load(other, ""), "a\xEF\xBF\xBD(\xEF\xBF\xBD");

    snippets.remove(someId);
    EXPECT_EQ(snippets.load(someId, ""), std::nullopt);
    snippets.remove(someId);  // nothing to remove: no complaint
}

TEST(HiddenSnippetStore, AFailedSaveKeepsTheEarlierText) {
    const auto store = std::make_shared<secret_store::MemorySecretStore>();
    HiddenSnippetStore snippets("s", store);
    ASSERT_TRUE(snippets.save("old", someId));
    store->failWrites(secret_store::status_io);
    const auto saved = snippets.save("new", someId);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), channel::KeychainError{secret_store::status_io});
    store->failWrites(0);
    EXPECT_EQ(snippets.load(someId, ""), "old");
    store->failReads(secret_store::status_interaction_not_allowed);
    EXPECT_EQ(snippets.load(someId, ""), std::nullopt);
}

TEST(KeychainItemQuery, ServiceAndUpperCaseUuid) {
    const auto key = channel::keychainItemQuery(*coding::Uuid::parse("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"), "svc");
    EXPECT_EQ(key.service, "svc");
    EXPECT_EQ(key.account, "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
    EXPECT_EQ(key.accessGroup, "");
}

}  // namespace
}  // namespace qm::input
