// The host as a program for benchmarks that measure a device's whole path: the end-to-end tests'
// namespaces, host driver and scripted phone (tests/host/server/sessions), set up once per benchmark
// program. Needs root and network namespaces; without them `problem` says why.
#pragma once

#include "tests/host/server/sessions/host_e2e_fixture.h"

#include <memory>
#include <string>

namespace qm::bench {

class HostProgram : public test::HostEndToEnd {
public:
    // The namespaces, the driver, and a phone on the local network paired with `permissions`.
    HostProgram(const std::string& name, const std::string& permissions) {
        if (::geteuid() != 0) {
            problem = "needs root for its network namespaces";
            return;
        }
        SetUp();
        if (!net || !net->ok) {
            problem = "could not build the namespaces" + (net ? ": " + net->problem : std::string());
            return;
        }
        driver = startDriver();
        seed = test::makeSeed(seeds, "device", 41);
        phone = std::make_unique<test::Phone>(net->lan);
        pair(*driver, *phone, seed, name, permissions);
        if (!phone->await("received", "welcome")) problem = "the phone was not welcomed: " + phone->transcript();
    }
    void TestBody() override {}

    using HostEndToEnd::net;

    std::unique_ptr<test::LineProcess> driver;
    std::unique_ptr<test::Phone> phone;
    std::string seed;
    std::string problem;
};

}  // namespace qm::bench
