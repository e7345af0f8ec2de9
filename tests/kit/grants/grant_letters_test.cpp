// Sealed letters: checked by independent verifiers (python3-cryptography, openssl), and every
// reader limit at its edge and one past it.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "kit/coding/base64.h"
#include "kit/grants/grant_book.h"
#include "kit/grants/grant_letters.h"
#include "tests/kit/grants/grants_fixtures.h"
#include "tests/support/test_env.h"

namespace qm::grants {
namespace {

using test::at;
using test::Device;
using Json = nlohmann::json;

// The same device signs every letter sealed in C++ here, and the Python check receives its public
// key as an argument to verify with.
const Device sender{5};
// No private key belongs with this value: the recipient only enters as 32 bytes of the signed
// message. The Python script spells out the same bytes on its own, so a change here must be
// repeated there or its letter stops opening.
const Bytes recipientKey(32, 0x77);

// The baseline keeps within every reader limit, so a test that changes one field knows that field
// decides the outcome. The device key must stay that of `sender`, since that seed signs the
// letters.
Letter sampleLetter(coding::Date sent = at()) {
    Letter l;
    l.sent = sent;
    l.name = "Studio Mac";
    l.deviceKey = sender.key;
    l.network = Bytes(16, 0x11);
    l.accepts = true;
    l.addresses = {"192.168.1.5:47020", "[fe80::1]:47020"};
    l.meshCandidates = {"10.77.0.2:47021"};
    l.texts = {"qmg1.first", "qmg1.second"};
    l.have = {receipt("qmg1.first")};
    l.refused = {{receipt("qmg1.other"), "expired"}};
    return l;
}

// A failed seal is recorded without ending the test and yields empty bytes, which a caller that
// parses the result as JSON will then throw on.
Bytes seal(const Letter& l, const Bytes& to = recipientKey) {
    auto sealed = sealLetter(l, to, sender.seedBytes());
    EXPECT_TRUE(sealed);
    return sealed ? *sealed : Bytes{};
}

// The order of the checks matters: the error exists only when there is no value, and `std::get`
// throws if the variant holds the other kind of error, so the kind is tested first.
bool isBadRecord(const Expected<Letter, LetterError>& r) {
    return !r && std::holds_alternative<reach::RendezvousError>(r.error()) &&
           std::get<reach::RendezvousError>(r.error()) == reach::RendezvousError::badRecord();
}

// Sealed by hand, without the sealing checks, so that a letter breaking the limits still arrives.
Bytes sealUnchecked(const Bytes& body) {
    // The signed message is the context, then the recipient's key, then the body's exact bytes.
    // The recipient is not carried in the wrapper, so a reader has to supply its own key to
    // rebuild the same message.
    Bytes message(grantLetterContext.begin(), grantLetterContext.end());
    message.insert(message.end(), recipientKey.begin(), recipientKey.end());
    message.insert(message.end(), body.begin(), body.end());
    const auto signature = crypto::ed25519_sign(sender.seed, message);
    // The body travels as base64 of the bytes that were signed. Nested as plain JSON, it could be
    // written back with other spacing or member order, and the signature would no longer match.
    Json wrapper{{"body", coding::base64Encode(body)},
                 {"signature", coding::base64Encode(Bytes(signature.begin(), signature.end()))}};
    return test::asBytes(wrapper.dump());
}

// The stream is a temporary, so it is flushed and closed when the statement ends; the programs
// started afterwards find the whole file on disk.
void writeFile(const std::string& path, const Bytes& data) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                static_cast<std::streamsize>(data.size()));
}

TEST(GrantLetters, SealAndOpen) {
    const Letter l = sampleLetter();
    const Bytes sealed = seal(l);
    // Opened 30 seconds after it was sent, well inside the 600 seconds the reader allows either
    // way.
    auto opened = openLetter(sealed, recipientKey, at(30));
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, l);

    // Bound to its recipient: any other Mac's key fails the signature check.
    EXPECT_TRUE(isBadRecord(openLetter(sealed, Bytes(32, 0x78), at())));

    // One changed byte of the body, as carried, breaks the signature.
    Json wrapper = Json::parse(test::asText(sealed));
    Bytes body = *coding::base64Decode(wrapper["body"].get<std::string>());
    // The edit is made in the decoded body, and turning "Studio Mac" into "studio Mac" leaves
    // valid JSON of the same length and an acceptable name. Only the signature is left to refuse
    // it.
    const auto name = std::search(body.begin(), body.end(), l.name.begin(), l.name.end());
    // Without this stop, a name missing from the body would make the next line write through the
    // end iterator.
    ASSERT_NE(name, body.end());
    *name = 's';
    wrapper["body"] = coding::base64Encode(body);
    EXPECT_TRUE(isBadRecord(openLetter(test::asBytes(wrapper.dump()), recipientKey, at())));

    // The signer must be the letter's device key; nothing is produced otherwise.
    const Device stranger{6};
    // The letter still names the key of `sender` while another seed signs it, so sealing itself
    // has to fail, before any reader is involved.
    auto forged = sealLetter(l, recipientKey, stranger.seedBytes());
    ASSERT_FALSE(forged);
    EXPECT_EQ(std::get<reach::RendezvousError>(forged.error()), reach::RendezvousError::badRecord());

    // A receipt is the first 16 bytes of the text's SHA-256 written in hex, hence 32 characters;
    // the Python script below computes it the same way.
    EXPECT_EQ(receipt("qmg1.first").size(), 32u);
}

// The signature, the receipt and a letter sealed elsewhere, checked by programs that share no
// code with ours.
TEST(GrantLetters, IndependentVerifiers) {
    auto python = qm::test::find_program("python3");
    auto openssl = qm::test::find_program("openssl");
    if (!python || !openssl) GTEST_SKIP() << "python3 or openssl is not installed";
    // The interpreter may be present without the package, so an import is tried first; a machine
    // lacking it skips the test and does not fail it.
    if (qm::test::run({*python, "-c", "import cryptography"}).exit_status != 0)
        GTEST_SKIP() << "python3-cryptography is not installed";
    qm::test::TempDir dir;

    const Letter l = sampleLetter();
    Json wrapper = Json::parse(test::asText(seal(l)));
    const Bytes body = *coding::base64Decode(wrapper["body"].get<std::string>());
    const Bytes signature = *coding::base64Decode(wrapper["signature"].get<std::string>());
    // The message is rebuilt from the wrapper's parts, so the verifiers confirm both the signature
    // and the order of what it covers. The script slices the first 26 bytes back off as the
    // context, so a context of another length needs that number changed too.
    Bytes message(grantLetterContext.begin(), grantLetterContext.end());
    message.insert(message.end(), recipientKey.begin(), recipientKey.end());
    message.insert(message.end(), body.begin(), body.end());
    writeFile(dir.file("message"), message);
    writeFile(dir.file("signature"), signature);
    // openssl wants the key as PEM, so the raw 32 bytes follow a fixed 12-byte header. The 44
    // bytes become 60 base64 characters, which fit on a single PEM line.
    Bytes der{0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
    der.insert(der.end(), sender.key.begin(), sender.key.end());
    std::ofstream(dir.file("key.pem")) << "-----BEGIN PUBLIC KEY-----\n"
                                       << coding::base64Encode(der) << "\n-----END PUBLIC KEY-----\n";
    // `-rawin` hands openssl the message itself, not a digest of it, as Ed25519 signs the whole
    // message. Exit status 0 means the signature verified.
    auto verified = qm::test::run({*openssl, "pkeyutl", "-verify", "-pubin", "-inkey", dir.file("key.pem"), "-rawin",
                                   "-in", dir.file("message"), "-sigfile", dir.file("signature")});
    EXPECT_EQ(verified.exit_status, 0) << verified.output;

    // python3-cryptography: verifies ours, computes the receipt, and seals a letter of its own.
    const std::string script = R"PY(
import base64, hashlib, json, sys
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives import serialization
d = sys.argv[1]
ctx = open(d + "/message", "rb").read()[:26]
msg = open(d + "/message", "rb").read()
pub = bytes.fromhex(sys.argv[2])
Ed25519PublicKey.from_public_bytes(pub).verify(open(d + "/signature", "rb").read(), msg)
print(hashlib.sha256(b"qmg1.first").digest()[:16].hex())
key = Ed25519PrivateKey.from_private_bytes(bytes([5] * 32))
recipient = bytes([0x77] * 32)
letter = {"have": [], "refused": {}, "texts": ["qmg1.python"], "meshCandidates": [], "addresses": [],
          "accepts": False, "deviceKey": base64.b64encode(key.public_key().public_bytes(
              serialization.Encoding.Raw, serialization.PublicFormat.Raw)).decode(),
          "name": "Python Mac", "sent": float(sys.argv[3]), "v": 1}
body = json.dumps(letter, indent=1).encode()
sig = key.sign(ctx + recipient + body)
print(json.dumps({"signature": base64.b64encode(sig).decode(), "body": base64.b64encode(body).decode()}))
)PY";
    std::ofstream(dir.file("check.py")) << script;
    // The script takes the directory, the sender's public key in hex and the sending time. A
    // signature that does not verify raises an exception there, so it shows up as a non-zero exit
    // status.
    auto py = qm::test::run({*python, dir.file("check.py"), dir.path(), GrantBook::hexPairs(sender.key),
                             std::to_string(at().secondsSinceReference)});
    ASSERT_EQ(py.exit_status, 0) << py.output;
    // The output's first line is the receipt and the rest is the sealed letter, which `json.dumps`
    // writes without line breaks.
    const auto newline = py.output.find('\n');
    EXPECT_EQ(py.output.substr(0, newline), receipt("qmg1.first"));
    const std::string theirs = py.output.substr(newline + 1);
    // Their body is indented and orders its members differently, so it opens only if the reader
    // checks the signature over the bytes as carried and not over a fresh encoding.
    auto opened = openLetter(test::asBytes(theirs), recipientKey, at());
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->name, "Python Mac");
    EXPECT_EQ(opened->texts, std::vector<std::string>{"qmg1.python"});
    // The script leaves the network member out altogether, and that must read as no network, not
    // as an error.
    EXPECT_FALSE(opened->network);
}

// A letter's JSON grown to exactly `size` bytes with a member readers ignore.
Bytes padded(const Bytes& json, std::size_t size) {
    // The empty member costs 9 bytes. Growing 100 bytes to 120 therefore takes 11 letters x: 8
    // bytes before them, 11 of them and a closing quote add 20.
    const std::string filler = R"(,"pad":"")";
    std::string text = test::asText(json);
    // The subtraction below is unsigned and would wrap to a huge count if the target were too
    // small, so that case returns empty bytes.
    if (text.size() + filler.size() > size) return {};
    // The member goes in just before the last character, so the text must end in its closing brace
    // and already hold a member for the leading comma to follow.
    text.insert(text.size() - 1, R"(,"pad":")" + std::string(size - text.size() - filler.size(), 'x') + "\"");
    return test::asBytes(text);
}

TEST(GrantLetters, ReaderLimits) {
    struct Case {
        const char* what;
        std::function<void(Letter&)> change;
        bool passes;
    };
    // Numbered suffixes keep the strings distinct: `many(3, "r")` gives r0, r1, r2. The refused
    // receipts are map keys, where duplicates would collapse and leave the count short of the
    // limit.
    auto many = [](std::size_t n, const char* prefix) {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
        return out;
    };
    // The last octet counts up from 1, so these stay well-formed for the small counts used here,
    // and the number of entries alone decides.
    auto addresses = [](std::size_t n) {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < n; ++i) out.push_back("10.0.0." + std::to_string(i + 1) + ":47020");
        return out;
    };
    // The refused rows clear the map first because the sample already holds one entry, which would
    // turn 1024 into 1025. Receipts such as "r0" pass, so the reader limits how many there are
    // without checking their form.
    const std::vector<Case> cases{
        {"name of 256 bytes", [](Letter& l) { l.name = std::string(256, 'n'); }, true},
        {"name of 257 bytes", [](Letter& l) { l.name = std::string(257, 'n'); }, false},
        {"empty name", [](Letter& l) { l.name.clear(); }, false},
        {"name with a tab", [](Letter& l) { l.name = "Studio\tMac"; }, false},
        {"name with a line feed", [](Letter& l) { l.name = "Studio\nMac"; }, false},
        {"name with a zero-width joiner", [](Letter& l) { l.name = "Studio\u200dMac"; }, false},
        {"version 2", [](Letter& l) { l.v = 2; }, false},
        {"31-byte device key", [](Letter& l) { l.deviceKey.pop_back(); }, false},
        {"32-byte network", [](Letter& l) { l.network = Bytes(32, 1); }, false},
        {"no network", [](Letter& l) { l.network.reset(); }, true},
        {"64 texts", [&](Letter& l) { l.texts = many(64, "qmg1."); }, true},
        {"65 texts", [&](Letter& l) { l.texts = many(65, "qmg1."); }, false},
        {"1024 receipts held", [&](Letter& l) { l.have = many(1024, "r"); }, true},
        {"1025 receipts held", [&](Letter& l) { l.have = many(1025, "r"); }, false},
        {"1024 refused", [&](Letter& l) { l.refused.clear(); for (auto& r : many(1024, "r")) l.refused[r] = "expired"; }, true},
        {"1025 refused", [&](Letter& l) { l.refused.clear(); for (auto& r : many(1025, "r")) l.refused[r] = "expired"; }, false},
        {"16 addresses", [&](Letter& l) { l.addresses = addresses(16); }, true},
        {"17 addresses", [&](Letter& l) { l.addresses = addresses(17); }, false},
        {"8 candidates", [&](Letter& l) { l.meshCandidates = addresses(8); }, true},
        {"9 candidates", [&](Letter& l) { l.meshCandidates = addresses(9); }, false},
        {"address of 81 bytes", [](Letter& l) { l.addresses = {std::string(75, 'h') + ".x:4702"}; }, false},
        {"unbracketed IPv6 with a port", [](Letter& l) { l.addresses = {"fe80::1:47020"}; }, false},
        {"host without a port", [](Letter& l) { l.addresses = {"studio.local"}; }, false},
        {"port 0", [](Letter& l) { l.addresses = {"10.0.0.1:0"}; }, false},
        {"sent 600 s before", [](Letter& l) { l.sent = at(-600); }, true},
        {"sent 600 s after", [](Letter& l) { l.sent = at(600); }, true},
        {"sent 601 s before", [](Letter& l) { l.sent = at(-601); }, false},
        {"sent 601 s after", [](Letter& l) { l.sent = at(601); }, false},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh sample, so one row's change never carries into the next.
        Letter l = sampleLetter();
        c.change(l);
        // Sealing skips the checks, so a refusal here comes from the reader.
        auto opened = openLetter(sealUnchecked(*l.encoded()), recipientKey, at());
        if (c.passes) EXPECT_TRUE(opened) << c.what;
        else EXPECT_TRUE(isBadRecord(opened)) << c.what;
    }

    // Sizes: a body of 262,144 bytes is read, one more is refused; a sealed letter of 524,288
    // bytes is read, one more is refused before anything is decoded.
    const Bytes encoded = *sampleLetter().encoded();
    EXPECT_TRUE(decodeLetter(padded(encoded, LetterLimits::maxLetterBytes)));
    EXPECT_TRUE(isBadRecord(decodeLetter(padded(encoded, LetterLimits::maxLetterBytes + 1))));
    // At 200,000 bytes the body stays under its own limit and takes 266,668 characters as base64,
    // leaving room to pad the wrapper. The padding lies outside the signed body, so the signature
    // still holds and only the sealed size decides.
    const Bytes sealed = sealUnchecked(padded(encoded, 200000));
    EXPECT_TRUE(openLetter(padded(sealed, LetterLimits::maxSealedBytes), recipientKey, at()));
    EXPECT_TRUE(isBadRecord(openLetter(padded(sealed, LetterLimits::maxSealedBytes + 1), recipientKey, at())));

    // A body that is not a letter's JSON reports the decoder's error, not badRecord.
    Json noHave = Json::parse(test::asText(encoded));
    // `have` is required even when there is nothing to list, which is why the Python letter sends
    // it as an empty array.
    noHave.erase("have");
    auto decoded = decodeLetter(test::asBytes(noHave.dump()));
    ASSERT_FALSE(decoded);
    EXPECT_TRUE(std::holds_alternative<coding::CodingError>(decoded.error()));
    // Input that fails at the outer wrapper is a bad record, unlike the missing member above,
    // which surfaces as a coding error.
    EXPECT_TRUE(isBadRecord(openLetter(test::asBytes("not json"), recipientKey, at())));
}

}  // namespace
}  // namespace qm::grants
