// Client and server state machines against each other in memory, and the refusals of each step.
#include "kit/channel/client_handshake.h"
#include "kit/channel/server_handshake.h"

#include <gtest/gtest.h>

namespace qm::channel {
namespace {

// Borrows the characters without copying them, so the text must outlive the view.
crypto::ByteView view(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Uses EXPECT because ASSERT returns without a value and cannot stand in a function that returns
// one. The explicit returns then keep it from reading an error that is not there. A failure of
// another type, such as LocalHandshakeError, is reported and yields an empty HandshakeError.
template <class T>
HandshakeError handshakeError(const T& result) {
    EXPECT_FALSE(result);
    if (result) return {};
    const auto* error = std::get_if<HandshakeError>(&result.error());
    EXPECT_NE(error, nullptr);
    return error ? *error : HandshakeError{};
}

// Both keys are generated anew for every test, so nothing may depend on a particular key value.
struct Devices {
    DeviceIdentity clientIdentity = DeviceIdentity::generate("Phone");
    DeviceIdentity serverIdentity = DeviceIdentity::generate("Mac");
};

// A full exchange; returns both results.
std::pair<HandshakeResult, HandshakeResult> runHandshake(const DeviceIdentity& clientId, const DeviceIdentity& serverId) {
    // The order is fixed: commit, hello, reveal, finish. Every message is encoded and decoded on
    // its way, so the fields that enter the transcript also have to survive the JSON text.
    ClientHandshake client(clientId);
    ServerHandshake server(serverId);
    auto commit = client.start();
    EXPECT_TRUE(commit);
    auto hello = server.receive(HandshakeMessage::decode(commit->encode()).value());
    EXPECT_TRUE(hello);
    auto reveal = client.receive(HandshakeMessage::decode(hello->encode()).value());
    EXPECT_TRUE(reveal);
    auto completed = server.complete(HandshakeMessage::decode(reveal->encode()).value());
    EXPECT_TRUE(completed);
    auto clientResult = client.finish(HandshakeMessage::decode(completed->first.encode()).value());
    EXPECT_TRUE(clientResult);
    // The server holds its result as soon as complete() returns, together with the finish message;
    // the client has its own only after checking that message.
    return {std::move(*clientResult), std::move(completed->second)};
}

TEST(ChannelHandshake, ClientAndServerAgreeAndOpenEachOthersRecords) {
    const Devices run;
    auto [client, server] = runHandshake(run.clientIdentity, run.serverIdentity);

    EXPECT_EQ(client.comparisonCode, server.comparisonCode);
    EXPECT_EQ(client.comparisonCode.digits().size(), std::size_t(pairing::PairingCode::length));
    EXPECT_EQ(client.peerName, "Mac");
    EXPECT_EQ(server.peerName, "Phone");
    EXPECT_EQ(client.peerPublicKey, crypto::Bytes(run.serverIdentity.publicKey().begin(), run.serverIdentity.publicKey().end()));
    EXPECT_EQ(server.peerPublicKey, crypto::Bytes(run.clientIdentity.publicKey().begin(), run.clientIdentity.publicKey().end()));
    EXPECT_EQ(server.peerFingerprint(), run.clientIdentity.fingerprint());
    EXPECT_FALSE(server.invitePairing || server.healthProbe || server.desktopSession);

    // Several rounds show that both sessions stay in step after the first record.
    for (int i = 0; i < 3; ++i) {
        const std::string text = "record " + std::to_string(i);
        auto up = client.session.seal(view(text));
        ASSERT_TRUE(up);
        auto opened = server.session.open(*up);
        ASSERT_TRUE(opened);
        EXPECT_EQ(std::string(opened->begin(), opened->end()), text);
        auto down = server.session.seal(view(text));
        ASSERT_TRUE(down);
        // Keys are crossed: a side cannot open its own record.
        SecureSession ownEcho = server.session;
        // Tried on ownEcho and not on server.session, which still has to open the client's next
        // record.
        EXPECT_FALSE(ownEcho.open(*down));
        EXPECT_TRUE(client.session.open(*down));
    }

    // A second handshake between the same devices makes fresh keys and, almost surely, a new code.
    auto [client2, server2] = runHandshake(run.clientIdentity, run.serverIdentity);
    auto record = client2.session.seal(view("x"));
    ASSERT_TRUE(record);
    // The long-term identities are the same in both runs, so this also shows that the session keys
    // do not follow from those alone.
    EXPECT_FALSE(server.session.open(*record));
}

TEST(ChannelHandshake, EachPurposeSelectsItsCommitAndServerFlag) {
    struct Case {
        bool invite, probe, desktop;
        std::string_view caseName;
    };
    // At most one purpose per row, because start() refuses a combination.
    const Case cases[] = {
        {false, false, false, "clientCommit"},
        {true, false, false, "inviteCommit"},
        {false, true, false, "probeCommit"},
        {false, false, true, "desktopCommit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.caseName));
        DeviceIdentity clientId = DeviceIdentity::generate("Phone");
        clientId.invitePairing = c.invite;
        clientId.healthProbe = c.probe;
        clientId.desktopSession = c.desktop;
        // This extra client only serves to look at the commit, since runHandshake keeps its
        // messages to itself.
        ClientHandshake probe(clientId);
        auto commit = probe.start();
        ASSERT_TRUE(commit);
        EXPECT_EQ(commit->caseName(), c.caseName);

        auto [client, server] = runHandshake(clientId, DeviceIdentity::generate("Mac"));
        EXPECT_EQ(server.invitePairing, c.invite);
        EXPECT_EQ(server.healthProbe, c.probe);
        EXPECT_EQ(server.desktopSession, c.desktop);
        // Only the server's result carries the purpose, which it learned from the commit; the
        // client's flags stay false even though its own identity set one.
        EXPECT_FALSE(client.invitePairing || client.healthProbe || client.desktopSession);
    }
}

TEST(ChannelHandshake, ClientRefusesToCommitToSeveralPurposes) {
    DeviceIdentity identity = DeviceIdentity::generate("Mac");
    identity.invitePairing = true;
    identity.desktopSession = true;
    ClientHandshake client(identity);
    auto commit = client.start();
    ASSERT_FALSE(commit);
    // The conflict is found before there is any message to send, and it is a local error, not a
    // HandshakeError that a peer could cause.
    EXPECT_EQ(std::get<LocalHandshakeError>(commit.error()), LocalHandshakeError::conflictingPurposes);
}

TEST(ChannelHandshake, ServerRefusesBadCommits) {
    const Devices run;
    auto goodCommit = [&] {
        ClientHandshake client(run.clientIdentity);
        // Returns a copy on purpose: the result of start() is a temporary, so a reference into it
        // would dangle.
        return *client.start()->get<ClientCommit>();
    };
    struct Case {
        const char* what;
        ClientCommit commit;
        HandshakeError expected;
        std::string reason;
    };
    std::vector<Case> cases;
    // Every case starts from a valid commit and spoils one field, so the expected error has a
    // single cause.
    auto add = [&](const char* what, auto mutate, HandshakeError expected, std::string reason) {
        ClientCommit c = goodCommit();
        mutate(c);
        cases.push_back({what, c, expected, reason});
    };
    // 0 and 2 are the neighbours of the supported version 1, and the error repeats the number that
    // was received.
    add("version 0", [](ClientCommit& c) { c.version = 0; }, HandshakeError::versionMismatch(0), "versionMismatch(0)");
    add("version 2", [](ClientCommit& c) { c.version = 2; }, HandshakeError::versionMismatch(2), "versionMismatch(2)");
    add("short signing key", [](ClientCommit& c) { c.signingKey.pop_back(); }, HandshakeError::badKey(), "badKey");
    add("long signing key", [](ClientCommit& c) { c.signingKey.push_back(0); }, HandshakeError::badKey(), "badKey");
    add("31-byte commitment", [](ClientCommit& c) { c.commitment.pop_back(); }, HandshakeError::badKey(), "badKey");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new server for each case keeps one refusal from influencing the next.
        ServerHandshake server(run.serverIdentity);
        const HandshakeError error = handshakeError(server.receive(c.commit));
        EXPECT_EQ(error, c.expected);
        // The reason uses the same spelling that a Rejected message carries back to the client.
        EXPECT_EQ(error.refusalReason(), c.reason);
    }

    // A refused invite commit still marks the purpose.
    ServerHandshake server(run.serverIdentity);
    ClientCommit bad = goodCommit();
    bad.version = 3;
    EXPECT_FALSE(server.receive(InviteCommit{bad.version, bad.name, bad.signingKey, bad.commitment}));
    // The purpose is noted before the version is checked, so a caller can still tell which kind of
    // attempt was turned away.
    EXPECT_TRUE(server.invitePairing());
}

TEST(ChannelHandshake, OutOfOrderMessagesAreUnexpected) {
    const Devices run;
    ClientHandshake client(run.clientIdentity);
    ServerHandshake server(run.serverIdentity);
    // All three have fields of the right length, so their place in the order is the only thing
    // wrong with them.
    const HandshakeMessage finish = ServerFinish{crypto::Bytes(64, 0)};
    const HandshakeMessage reveal = ClientReveal{crypto::Bytes(32, 1), crypto::Bytes(32, 2), crypto::Bytes(64, 3)};
    const HandshakeMessage hello = ServerHello{"Mac", crypto::Bytes(32, 1), crypto::Bytes(32, 2), crypto::Bytes(32, 3)};

    // Before start(): a hello is out of turn.
    EXPECT_EQ(handshakeError(client.receive(hello)), HandshakeError::unexpectedMessage());
    // Server: a reveal, a hello, a finish or a refusal as the first message.
    for (const HandshakeMessage& m : {reveal, hello, finish, HandshakeMessage(Rejected{"x"})}) {
        // One server is offered all four and still accepts the real commit below, so a message out
        // of turn does not use up its state.
        EXPECT_EQ(handshakeError(server.receive(m)), HandshakeError::unexpectedMessage()) << m.caseName();
    }
    // Server: complete() before a commit was accepted.
    EXPECT_EQ(handshakeError(server.complete(reveal)), HandshakeError::unexpectedMessage());

    // The early hello did no harm on the client side either: it can still start.
    auto commit = client.start();
    ASSERT_TRUE(commit);
    // After start() the client waits for a hello, so a finish here skips a step.
    EXPECT_EQ(handshakeError(client.receive(finish)), HandshakeError::unexpectedMessage());
    // finish() before receive() stored the hello.
    EXPECT_EQ(handshakeError(client.finish(finish)), HandshakeError::unexpectedMessage());

    auto serverHello = server.receive(*commit);
    ASSERT_TRUE(serverHello);
    // The server has moved on and now expects a reveal; a repeated commit is refused and does not
    // restart the exchange.
    EXPECT_EQ(handshakeError(server.complete(*commit)), HandshakeError::unexpectedMessage());
    auto clientReveal = client.receive(*serverHello);
    ASSERT_TRUE(clientReveal);
    // A second hello is just as unwelcome once the reveal has been made.
    EXPECT_EQ(handshakeError(client.finish(*serverHello)), HandshakeError::unexpectedMessage());
}

TEST(ChannelHandshake, ClientSurfacesTheServersRefusal) {
    const Devices run;
    ClientHandshake early(run.clientIdentity);
    // A refusal can take the place of either server message: early receives it instead of the
    // hello, late instead of the finish. Both must hand on the reason text unchanged.
    ASSERT_TRUE(early.start());
    EXPECT_EQ(handshakeError(early.receive(Rejected{"versionMismatch(9)"})),
              HandshakeError::rejected("versionMismatch(9)"));

    ClientHandshake late(run.clientIdentity);
    ServerHandshake server(run.serverIdentity);
    auto hello = server.receive(*late.start());
    ASSERT_TRUE(late.receive(*hello));
    EXPECT_EQ(handshakeError(late.finish(Rejected{"badSignature"})), HandshakeError::rejected("badSignature"));
}

TEST(ChannelHandshake, ClientRefusesHelloWithShortKeys) {
    const Devices run;
    for (int which = 0; which < 2; ++which) {
        ClientHandshake client(run.clientIdentity);
        ServerHandshake server(run.serverIdentity);
        auto hello = server.receive(*client.start());
        ServerHello tampered = *hello->get<ServerHello>();
        (which == 0 ? tampered.ephemeralKey : tampered.signingKey).resize(31);
        // The refusal comes from receive() itself, so no reveal is produced and the client's nonce
        // and ephemeral key are not given out.
        EXPECT_EQ(handshakeError(client.receive(tampered)), HandshakeError::badKey()) << which;
    }
}

// Runs up to the reveal, lets `mutate` change it, and returns what the server says.
template <class Mutate>
Expected<std::pair<HandshakeMessage, HandshakeResult>, HandshakeFailure> completeWithReveal(const Devices& run,
                                                                                            Mutate mutate) {
    // Only the reveal is altered; commit and hello are genuine. Whatever complete() refuses is
    // therefore due to the mutation.
    ClientHandshake client(run.clientIdentity);
    ServerHandshake server(run.serverIdentity);
    auto hello = server.receive(*client.start());
    auto reveal = client.receive(*hello);
    ClientReveal tampered = *reveal->get<ClientReveal>();
    mutate(tampered);
    return server.complete(tampered);
}

TEST(ChannelHandshake, ServerRefusesTamperedReveals) {
    const Devices run;
    // The unchanged reveal must succeed, or the refusals below would prove nothing about the
    // tampering.
    EXPECT_TRUE(completeWithReveal(run, [](ClientReveal&) {}));
    // Nonce and ephemeral key are part of the transcript too, so the signature would no longer fit
    // either. Getting commitmentMismatch shows that the commitment is checked first.
    EXPECT_EQ(handshakeError(completeWithReveal(run, [](ClientReveal& r) { r.nonce[7] ^= 1; })),
              HandshakeError::commitmentMismatch());
    EXPECT_EQ(handshakeError(completeWithReveal(run, [](ClientReveal& r) { r.ephemeralKey[0] ^= 1; })),
              HandshakeError::commitmentMismatch());
    // The signature is not covered by the commitment, so this reveal passes that check and fails
    // at the next one.
    EXPECT_EQ(handshakeError(completeWithReveal(run, [](ClientReveal& r) { r.signature[0] ^= 1; })),
              HandshakeError::badSignature());
    // 63 bytes count as a bad signature; there is no separate error for the length.
    EXPECT_EQ(handshakeError(completeWithReveal(run, [](ClientReveal& r) { r.signature.pop_back(); })),
              HandshakeError::badSignature());
    // A signature by the right key over another transcript.
    EXPECT_EQ(handshakeError(completeWithReveal(run,
                                                [&](ClientReveal& r) {
                                                    crypto::Digest32 other{};
                                                    const auto sig = run.clientIdentity.sign(other);
                                                    r.signature.assign(sig.begin(), sig.end());
                                                })),
              HandshakeError::badSignature());
}

TEST(ChannelHandshake, ServerRefusesCommitBoundToOtherPurposes) {
    // A client that states invite pairing in its commitment but sends a plain commit: the
    // server recomputes without the tag and the commitment does not match.
    const Devices run;
    DeviceIdentity invite = run.clientIdentity;
    invite.invitePairing = true;
    ClientHandshake client(invite);
    auto commit = client.start();
    const auto& c = *commit->get<InviteCommit>();
    ServerHandshake server(run.serverIdentity);
    auto hello = server.receive(ClientCommit{c.version, c.name, c.signingKey, c.commitment});
    // The commit is accepted because a hash cannot be checked until its inputs are known. The
    // mismatch can only appear in complete(), once the reveal supplies the key and nonce.
    ASSERT_TRUE(hello);
    EXPECT_EQ(handshakeError(server.complete(*client.receive(*hello))), HandshakeError::commitmentMismatch());
}

TEST(ChannelHandshake, ClientRefusesFinishWithoutTheSuffixOrFromAnotherKey) {
    const Devices run;
    ClientHandshake client(run.clientIdentity);
    ServerHandshake server(run.serverIdentity);
    auto commit = client.start();
    auto hello = server.receive(*commit);
    auto reveal = client.receive(*hello);
    auto completed = server.complete(*reveal);
    ASSERT_TRUE(completed);

    // Rebuild the transcript the way both sides see it.
    const auto& cc = *commit->get<ClientCommit>();
    const auto& sh = *hello->get<ServerHello>();
    const auto& cr = *reveal->get<ClientReveal>();
    // The order is part of the protocol: the client's commit fields, the server's hello fields,
    // then the key and nonce from the reveal. The signatures are not included. These views point
    // into commit, hello and reveal, which must stay alive until the hash is taken.
    const crypto::ByteView parts[9] = {cc.signingKey, cc.commitment, view(cc.name), sh.signingKey, sh.ephemeralKey,
                                       sh.nonce,      view(sh.name), cr.ephemeralKey, cr.nonce};
    const crypto::Digest32 transcript = Handshake::transcriptHash(parts);

    // The right key over the bare transcript: the finish has to sign
    // serverSignedBytes(transcript), so this must not pass.
    const auto bare = run.serverIdentity.sign(transcript);
    EXPECT_EQ(handshakeError(client.finish(ServerFinish{crypto::Bytes(bare.begin(), bare.end())})),
              HandshakeError::badSignature());
    // The right bytes under another key. Using the same name "Mac" does not help, because the
    // finish is checked against the signing key from the hello.
    const auto impostor = DeviceIdentity::generate("Mac").sign(Handshake::serverSignedBytes(transcript));
    EXPECT_EQ(handshakeError(client.finish(ServerFinish{crypto::Bytes(impostor.begin(), impostor.end())})),
              HandshakeError::badSignature());
    // The genuine finish is exactly what the server sent, and still succeeds afterwards.
    const auto genuine = run.serverIdentity.sign(Handshake::serverSignedBytes(transcript));
    // Comparing signatures byte for byte works because Ed25519 is deterministic: the same key and
    // message give the same 64 bytes.
    EXPECT_EQ(*completed->first.get<ServerFinish>(), ServerFinish{crypto::Bytes(genuine.begin(), genuine.end())});
    // Two refused finishes have gone before, and the client must still be able to complete with
    // the real one.
    EXPECT_TRUE(client.finish(completed->first));
}

}  // namespace
}  // namespace qm::channel
