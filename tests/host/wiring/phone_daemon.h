// A phone's own quillmered in the phone's namespace, joined to the network of the host's
// quillmered the way a phone on the private network joins it: the phone's session at home learns
// the host daemon's identity and the addresses it may be reached at ("meshIdentity") and hands in
// the phone's key and addresses ("meshJoin"). The host writes the phone into its daemon's
// peers.json and records the knock, so the host's daemon calls the phone back at the addresses it
// gave; the phone's daemon is given the host as its one paired device and the host's addresses as
// a knock of its own, and tries each of them as it does any knock. Neither side is told an
// endpoint. Then a session to the host's private address runs over the kernel's TCP inside the
// tunnel, TUN on both ends. Used from the test's (or bench's) thread.
#pragma once

#include "kit/coding/base64.h"
#include "kit/mesh/service_knocks.h"
#include "kit/wire/mesh_types.h"
#include "tests/daemon/support/daemon_side.h"
#include "tests/daemon/support/run_binary.h"
#include "tests/host/server/sessions/host_e2e_fixture.h"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace qm::test {

class PhoneDaemon {
public:
    // Starts the phone's daemon in `where` with no paired device, until its status names the
    // addresses it listens at; "" when it runs.
    std::string start(const NetNamespace& where) {
        if (auto why = quillmered::test::tun_unavailable(); !why.empty()) return why;
        where_ = &where;
        side_.peers("");
        process_ = std::make_unique<ChildProcess>(where.spawn({daemonPath, "--dir", side_.dir.path(), "--hosts",
                                                               side_.dir.file("hosts")},
                                                              side_.dir.file("log")));
        const bool up = quillmered::test::within(10s, [&] { return !candidates().empty(); });
        return up ? "" : "the phone's quillmered did not start: " + log();
    }

    // At home, in the session `home` of a phone paired with the private network: the host daemon's
    // identity from the session, the phone's key and addresses to the host, until the host says
    // the phone joined; "" then.
    std::string join(Phone& home, LineProcess& driver, const std::string& name) {
        const auto identity = meshIdentity(home);
        if (!identity) return "the session brought no identity of the host's daemon: " + home.transcript();
        const auto key = coding::base64Decode(identity->value("publicKey", ""));
        if (!key || key->size() != 32) return "the host daemon's key is not a key: " + identity->dump();
        hostKey_ = *key;
        hostKeyHex_ = mesh::hexKey(hostKey_);
        std::vector<std::string> hostAddresses = identity->value("candidates", std::vector<std::string>{});
        if (identity->contains("endpoint") && (*identity)["endpoint"].is_string())
            hostAddresses.push_back((*identity)["endpoint"].get<std::string>());
        if (hostAddresses.empty()) return "the host's daemon named no address: " + identity->dump();
        const std::string hostName = identity->value("name", "host");
        // The knock first, then the peer it is for: the daemon takes a knock for a paired device.
        const json knock = {{"peers",
                             {{hostKeyHex_, {{"candidates", hostAddresses}, {"sent", std::int64_t(std::time(nullptr))}}}}}};
        replace(side_.dir.file("knocks.json"), knock.dump());
        replace(side_.dir.file("peers.json"),
                json{{"peers", json::array({{{"name", hostName}, {"public_key", hostKeyHex_}, {"own", true}}})}}.dump());
        const auto key32 = side_.key.public_key();
        home.command({{"op", "send"},
                      {"message",
                       {{"meshJoin",
                         {{"_0",
                           {{"name", name},
                            {"publicKey", coding::base64Encode(std::span<const std::uint8_t>(key32.data(), key32.size()))},
                            {"isLighthouse", false},
                            {"candidates", candidates()}}}}}}}});
        if (!driver.waitForText("network: " + name + " joined", 15s))
            return "the host did not take the phone's join: " + driver.transcriptText();
        return "";
    }

    // Until the host's private address answers a ping from the phone's namespace.
    bool reachesHost(std::chrono::milliseconds limit) const {
        return quillmered::test::within(limit, [&] { return quillmered::test::pings(*where_, hostAddress(), false); });
    }

    // The host's and the phone's addresses on the private network.
    std::string hostAddress() const { return hostKey_.empty() ? "" : mesh::MeshConfig::overlayAddress(hostKey_); }
    std::string address() const { return quillmered::test::v4_of(side_.key); }
    std::string log() const { return quillmered::test::slurp(side_.dir.file("log")); }
    const std::string& hostKeyHex() const { return hostKeyHex_; }

    // The addresses the phone's daemon listens at, as its status says.
    std::vector<std::string> candidates() const {
        const auto status = json::parse(quillmered::test::slurp(side_.dir.file("status.json")), nullptr, false);
        if (!status.is_object() || !status.contains("candidates") || !status["candidates"].is_array()) return {};
        return status["candidates"].get<std::vector<std::string>>();
    }

private:
    static std::optional<json> meshIdentity(Phone& home) {
        // It may have come before what the caller waited for.
        std::stringstream lines(home.transcript());
        for (std::string line; std::getline(lines, line);) {
            const auto report = json::parse(line, nullptr, false);
            if (report.is_object() && report.value("kind", "") == "meshIdentity")
                return report["message"]["meshIdentity"]["_0"];
        }
        if (auto report = home.await("received", "meshIdentity", 10s)) return (*report)["message"]["meshIdentity"]["_0"];
        return std::nullopt;
    }
    // Written whole, so the daemon never reads half a file.
    static void replace(const std::string& path, const std::string& text) {
        quillmered::test::write_file(path + ".new", text);
        std::filesystem::rename(path + ".new", path);
    }

    const NetNamespace* where_ = nullptr;
    quillmered::test::Side side_;
    std::unique_ptr<ChildProcess> process_;
    coding::Bytes hostKey_;
    std::string hostKeyHex_;
};

}  // namespace qm::test
