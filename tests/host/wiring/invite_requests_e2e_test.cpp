// Command-line invites answered by the running host (the host driver): request files in the
// private request folder are answered at the next polls, a request that cannot be read gets the
// refusal in an owner-only answer file, an administrator invite signed by python3-cryptography
// registers and the scripted phone redeems it, and a replay, an oversized payload and a deadline
// too far ahead are refused.
#include "tests/host/server/sessions/host_e2e_fixture.h"

#include "constants/pairing_labels.h"
#include "host/linking/invite_requests/invite_requests.h"
#include "kit/coding/base64.h"
#include "kit/coding/uuid.h"
#include "kit/pairing/administrator_invite.h"
#include "kit/wire/pairing_records.h"
#include "kit/pairing/invite_ledger.h"
#include "platform/crypto/crypto.h"

#include <sys/stat.h>
#include "tests/support/checkout_dirs.h"

namespace qm::test {
namespace invite_requests_e2e_test {

namespace fs = std::filesystem;
namespace requests = host::invite_requests;

const std::string adminSeed(64, '5');  // 32 bytes of 0x55, as hexadecimal
const std::string refusal = R"({"error":"Request refused. Check enrollment, sharing and the request deadline."})";

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string signer(const std::vector<std::string>& arguments) {
    // The label travels from its one definition; the script adds the zero byte.
    const auto context = constants::administrator_invite_context;
    std::string command = "QM_ADMIN_CONTEXT='" + std::string(context.substr(0, context.find('\0'))) +
                          "' /usr/bin/python3 '" + qm::test::sourcePath(QM_ADMIN_SIGN) + "'";
    for (const auto& a : arguments) command += " '" + a + "'";
    auto out = shell(command).output;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

class InviteRequestsEndToEnd : public HostEndToEnd {
protected:
    fs::path folder() const { return requests::folderIn(net->home.path()); }

    // Puts a request into the folder and returns its answer once the host wrote it ("" when none
    // came within the bound); the request is gone by then. The driver's clock is moved a second
    // at a time: the host looks at the folder once a second of its time.
    std::string ask(const std::string& bytes) {
        const auto name = coding::Uuid::random().text();
        const auto request = folder() / (name + ".request");
        const auto answer = folder() / (name + ".answer");
        EXPECT_FALSE(requests::writePrivateFile(bytes, request));
        for (int i = 0; i < 20 && !fs::exists(answer); ++i) {
            driver->writeLine("advance 1");
            driver->waitForText("driver: advanced");
            for (int j = 0; j < 10 && !fs::exists(answer); ++j) std::this_thread::sleep_for(50ms);
        }
        if (!fs::exists(answer)) return "";
        struct stat info {};
        EXPECT_EQ(::stat(answer.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_FALSE(fs::exists(request)) << "the request is taken";
        auto text = slurp(answer);
        fs::remove(answer);
        return text;
    }

    // A signed administrator invite for `hostKey` (its record, secret and request bytes); its
    // payload filled up with blanks after the JSON to `payloadSize` bytes when that is larger.
    struct Made {
        pairing::InviteLedger::Record record;
        std::vector<std::uint8_t> secret;
        std::string request;
    };
    Made make(const std::vector<std::uint8_t>& hostKey, double deadlineAfter, std::size_t payloadSize = 0) {
        Made made;
        made.secret.resize(32);
        crypto::random_bytes(made.secret);
        std::vector<std::uint8_t> idBytes(8);
        crypto::random_bytes(idBytes);
        static const char* digits = "0123456789abcdef";
        for (auto b : idBytes) made.record.id += {digits[b >> 4], digits[b & 15]};
        const auto digest = crypto::sha256(made.secret);
        made.record.secretHash.assign(digest.begin(), digest.end());
        const auto now = coding::Date::now();
        made.record.createdAt = now;
        made.record.expires = coding::Date{now.secondsSinceReference + 300};
        made.record.origin = std::string(pairing::AdministratorInvite::origin);
        const pairing::AdministratorInvite::Claim claim{hostKey, made.record,
                                                        coding::Date{now.secondsSinceReference + deadlineAfter}};
        auto payload = coding::encode(claim);
        EXPECT_TRUE(payload);
        if (!payload) return made;
        if (payload->size() < payloadSize) payload->resize(payloadSize, ' ');
        const auto payloadFile = dir.file("payload-" + made.record.id);
        std::ofstream(payloadFile, std::ios::binary).write(reinterpret_cast<const char*>(payload->data()),
                                                           std::streamsize(payload->size()));
        pairing::AdministratorInvite invite;
        invite.payload = *payload;
        const auto signature = coding::base64Decode(signer({"sign", adminSeed, payloadFile}));
        EXPECT_TRUE(signature && signature->size() == 64);
        if (signature) invite.signature = *signature;
        const auto bytes = coding::encode(invite);
        if (bytes) made.request.assign(bytes->begin(), bytes->end());
        return made;
    }

    TempDir dir;
    std::unique_ptr<LineProcess> driver;
};

TEST_F(InviteRequestsEndToEnd, TheRunningHostAnswersRequestsAndThePhoneRedeemsTheAdministratorsInvite) {
    if (shell("/usr/bin/python3 -c 'import cryptography'").exit_status != 0)
        GTEST_SKIP() << "needs /usr/bin/python3 with python3-cryptography";
    driver = startDriver();
    ASSERT_FALSE(requests::requestFolder(folder()));

    // A request that is no signed invite at all.
    EXPECT_EQ(ask("not an invite"), refusal);

    // The administrator enrolled here; this computer's key from an invite of its own.
    driver->writeLine("administrator " + signer({"public", adminSeed}));
    ASSERT_TRUE(driver->waitForText("driver: administrator set")) << driver->transcriptText();
    driver->writeLine("invite menu full");
    const auto own = driver->waitForText("driver: invite ");
    ASSERT_TRUE(own);
    const auto hostInvite = pairing::PairingInvite::fromText(own->substr(own->find("driver: invite ") + 15));
    ASSERT_TRUE(hostInvite) << *own;

    const auto made = make(hostInvite->macKey, 60);
    const auto answer = requests::Answer::fromJson(ask(made.request));
    ASSERT_TRUE(answer && answer->name && answer->addresses) << driver->transcriptText();
    EXPECT_FALSE(answer->error);
    EXPECT_EQ(*answer->name, "Lab Host");

    // The administrator hands the phone the invite; the phone redeems it on the local network.
    pairing::PairingInvite invite;
    invite.macName = *answer->name;
    invite.macKey = hostInvite->macKey;
    invite.id = made.record.id;
    invite.secret = made.secret;
    invite.addresses = *answer->addresses;
    invite.expires = made.record.expires;
    Phone phone(net->lan);
    phone.command({{"op", "redeem"}, {"invite", invite.text()}, {"name", "Handed"},
                   {"seed", makeSeed(seeds, "handed", 21)}});
    const auto first = phone.await("received");
    ASSERT_TRUE(first) << phone.transcript() << driver->transcriptText();
    EXPECT_EQ(first->value("kind", ""), "inviteAccepted") << phone.transcript();

    // Refused: the same invite again, a payload of 2,049 bytes, a deadline beyond the two minutes
    // (150 s ahead: 121 s read as 120 s when the request took a second to arrive under load).
    EXPECT_EQ(ask(made.request), refusal);
    const auto limit = pairing::AdministratorInvite::payloadLimit;
    EXPECT_EQ(ask(make(hostInvite->macKey, 60, limit + 1).request), refusal);
    const auto atLimit = requests::Answer::fromJson(ask(make(hostInvite->macKey, 60, limit).request));
    EXPECT_TRUE(atLimit && atLimit->name) << "2,048 bytes are still read\n" << driver->transcriptText();
    EXPECT_EQ(ask(make(hostInvite->macKey, 150).request), refusal);
    // A deadline within the two minutes still registers.
    const auto within = requests::Answer::fromJson(ask(make(hostInvite->macKey, 110).request));
    EXPECT_TRUE(within && within->name) << driver->transcriptText();
}

}  // namespace invite_requests_e2e_test
}  // namespace qm::test
