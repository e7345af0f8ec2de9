// This tree's relay service with a throw-away CA for the host driver's tests: started inside a
// namespace on one address (its certificate names that address), serving its note board from a
// file in `folder` (or from the PostgreSQL database `database` names), and a host pointed at it
// with the relay in use and access from away on. restart() stops the relay (every connection to
// it ends) and starts it again on the same address, port and notes.
#pragma once

#include "platform/settings/settings_store.h"
#include "tests/host/server/sessions/host_e2e_fixture.h"
#include "tests/relay/client/test_link.h"
#include "tests/relay/support/test_pki.h"

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace qm::test {

struct HostRelay {
    TestPki pki;
    std::unique_ptr<RunningRelay> service;
    std::string base;     // "https://<address>:<port>"
    std::string problem;  // empty when the relay runs

    HostRelay(const NetNamespace& where, const std::string& folder, const std::string& address,
              const std::string& database = "")
        : where_(&where) {
        pki = make_test_pki(folder, "relay", {"localhost"}, {address});
        if (!pki.ok) {
            problem = "no test certificates";
            return;
        }
        auto settings = loopback_settings();
        settings.listen_address = address;
        settings.certificate_file = pki.cert_file;
        settings.key_file = pki.key_file;
        settings.notes_db = database.empty() ? folder + "/notes-" + address + ".sqlite" : database;
        // The test's phones all read from one address.
        settings.board_requests_per_second = 10'000;
        settings_ = settings;
        start();
        if (problem.empty()) base = "https://" + address + ":" + std::to_string(service->port());
    }

    void restart() {
        settings_.port = service->port();
        service.reset();
        start();
    }

    // The host of `net` (before its driver starts): the hosted relay allowed, access from away
    // on, the relay's address and CA in the driver's environment.
    void serve(HostNetwork& net) const {
        {
            settings::SettingsStore store(std::filesystem::path(net.home.path()) / ".config/quillmere/defaults.json",
                                          settings::SettingsStore::Sharing::lockedFile);
            store.set("hostedRelayAllowed", true);
            store.set("remoteAccessEnabled", true);
        }
        net.extraEnvironment = {"QUILLMERE_RELAY_BASE=" + base, "QUILLMERE_RELAY_CA_FILE=" + pki.ca_file};
    }

private:
    void start() {
        std::thread([&] {
            EnterNamespace inside(*where_);
            service = std::make_unique<RunningRelay>(settings_);
        }).join();
        if (!service->ok()) problem = service->error();
    }

    const NetNamespace* where_;
    relay::ServerSettings settings_;
};

}  // namespace qm::test
