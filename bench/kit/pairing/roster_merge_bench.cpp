// Receiving a device roster at its bounds (64 members, 96 entries with the tombstones, 64 cards,
// 64 key changes to follow) against the floor of verifying the same signatures bare with
// libsodium. The figures are `ratio`, receive time over that floor, and `checks`, the signature
// checks one receive runs (each signature once: 1 base, 96 statements, 64 cards, 64 key changes).
#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "constants/pairing_labels.h"
#include "kit/pairing/device_roster.h"
#include "platform/crypto/crypto.h"

namespace {

using qm::pairing::DeviceRoster;
using Bytes = std::vector<std::uint8_t>;

struct Device {
    qm::crypto::SecretKey32 seed;
    Bytes key;
};

// The seed is built from the number alone, lowest byte first, so 64 sets byte 0 to 0x40 and bytes
// 1 to 3 to 0. The setup relies on the same number giving the same key: it calls this again to
// name a device it added earlier.
Device device(std::uint32_t n) {
    Device d;
    for (int i = 0; i < 4; ++i) d.seed.bytes()[i] = static_cast<std::uint8_t>(n >> (8 * i));
    d.seed.bytes()[31] = 0xBE;
    const auto key = qm::crypto::ed25519_public(d.seed.bytes());
    d.key.assign(key.begin(), key.end());
    return d;
}

// The receiver's old roster, the offer sent to it, and the signatures of that offer laid out for
// bare verification.
struct Setup {
    DeviceRoster receiver;  // the state before every key change
    DeviceRoster::Offer offer;
    // What a bare verifier checks: key, message, signature.
    struct Check {
        qm::crypto::Key32 key;
        Bytes message;
        qm::crypto::Signature64 signature;
    };
    std::vector<Check> checks;
};

// The signed message is the context label followed directly by the payload. It is joined here,
// ahead of time, so the floor measures verification and not the copying. The key must be 32 bytes
// and the signature 64, because both are copied into arrays of fixed size.
void addCheck(Setup& s, const Bytes& key, std::string_view context, const Bytes& payload, const Bytes& signature) {
    Setup::Check c;
    std::copy(key.begin(), key.end(), c.key.begin());
    c.message.assign(context.begin(), context.end());
    c.message.insert(c.message.end(), payload.begin(), payload.end());
    std::copy(signature.begin(), signature.end(), c.signature.begin());
    s.checks.push_back(std::move(c));
}

const Setup& setup() {
    static const Setup made = [] {
        Setup s;
        const Device phone = device(1);
        auto created = DeviceRoster::create(phone.key, "Phone", DeviceRoster::Kind::phone);
        DeviceRoster roster = std::move(created->roster);
        std::optional<DeviceRoster::Authority> key = std::move(created->authority);
        // Devices 2 to 64 join the phone, which is number 1, and fill the roster to 64 members.
        for (std::uint32_t n = 2; n <= 64; ++n)
            roster.add(device(n).key, "Device " + std::to_string(n), DeviceRoster::Kind::computer, false, phone.key, key);
        // This copy is taken before the key changes below, so the receiver has to follow all 64 of
        // them to reach the offered state.
        s.receiver = roster;
        // 64 key changes: promote a device, then demote it again.
        for (int i = 0; i < 64; ++i) {
            roster.setManager(device(2).key, true, phone.key, key);
            roster.setManager(device(2).key, false, phone.key, key);
        }
        // Removing 33 to 64 before adding 65 to 96 keeps the member count from passing 64. What
        // remains is 32 + 32 = 64 members, and with the 32 tombstones 96 entries.
        for (std::uint32_t n = 33; n <= 64; ++n) roster.remove(device(n).key, phone.key, key, qm::coding::Date{0});
        for (std::uint32_t n = 65; n <= 96; ++n)
            roster.add(device(n).key, "Device " + std::to_string(n), DeviceRoster::Kind::phone, false, phone.key, key);
        for (std::uint32_t n = 1; n <= 96; ++n) {
            const Device d = device(n);
            // Cards are set after the last removal and only for members, 1 to 32 and 65 to 96,
            // which gives 64. Each is signed with the device's own seed, not with the roster's
            // key.
            if (roster.isMember(d.key)) roster.setCard(DeviceRoster::Card::make(d.key, "Device", 1e9), d.seed);
        }
        s.offer = roster.offer();

        addCheck(s, s.offer.root, qm::constants::roster_base_context, s.offer.base.payload, s.offer.base.signature);
        for (const auto& st : s.offer.members)
            addCheck(s, s.offer.root, qm::constants::roster_entry_context, st.payload, st.signature);
        for (const auto& [k, card] : roster.cards)
            addCheck(s, k, qm::constants::roster_card_context, card.signedStatement.payload, card.signedStatement.signature);
        for (const auto& r : s.offer.rotations) {
            // A key change is signed over the old key followed by the new one and is checked with
            // the old key, so each key vouches for its successor.
            Bytes both = r.from;
            both.insert(both.end(), r.to.begin(), r.to.end());
            addCheck(s, r.from, qm::constants::roster_key_change_context, both, r.signature);
        }
        return s;
    }();
    return made;
}

void RosterReceiveAtBounds(benchmark::State& state) {
    const Setup& s = setup();
    const Bytes me = device(1).key, from = device(2).key;
    // The counts depend on how the roster records the steps in setup(). If they drift from the
    // bounds, the case is reported as an error and the loop does not run.
    if (s.offer.members.size() != 96 || s.offer.cards.size() != 64 || s.offer.rotations.size() != 64)
        state.SkipWithError("the roster is not at its bounds");
    double receiveSeconds = 0, floorSeconds = 0;
    std::uint64_t checks = 0, receives = 0;
    for (auto _ : state) {
        // Every round starts from a fresh copy of the old roster, so none can begin with one that
        // an earlier round has already advanced. The copy is made before the clock starts.
        std::optional<DeviceRoster> held = s.receiver;
        // The counter is a running total, so only its growth across the call belongs to this
        // receive.
        const std::uint64_t before = DeviceRoster::signatureChecks();
        auto t0 = std::chrono::steady_clock::now();
        const auto change = DeviceRoster::receive(s.offer, held, me, from, DeviceRoster::JoinPolicy::never, {}, {},
                                                  std::nullopt, qm::coding::Date{0});
        auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(change);
        checks += DeviceRoster::signatureChecks() - before;
        ++receives;
        // An offer that is not taken may have ended early, and its time would say nothing about a
        // full receive.
        if (change.result != DeviceRoster::Change::Result::updated) state.SkipWithError("the offer was not taken");
        bool all = true;
        auto t2 = std::chrono::steady_clock::now();
        // The &= keeps verifying after a failure, where && would skip the remaining calls and
        // shorten the floor. There are 1 + 96 + 64 + 64 = 225 signatures.
        for (const auto& c : s.checks) all &= qm::crypto::ed25519_verify(c.key, c.message, c.signature);
        auto t3 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(all);
        receiveSeconds += std::chrono::duration<double>(t1 - t0).count();
        floorSeconds += std::chrono::duration<double>(t3 - t2).count();
    }
    // The ratio is taken from the summed times. The time the benchmark library prints covers the
    // roster copy, the receive and the floor together, so it is not the receive time.
    state.counters["ratio"] = receiveSeconds / floorSeconds;
    state.counters["checks"] = static_cast<double>(checks) / static_cast<double>(receives);
    state.counters["signatures"] = static_cast<double>(s.checks.size());
}
BENCHMARK(RosterReceiveAtBounds)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
