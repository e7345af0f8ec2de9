// The machine's power sources as the kernel lists them under <root>/class/power_supply (root
// "/sys" on a live system; tests give a folder of their own): whether there are any, and which
// one provides power now. Stands where the platform's power-source list stood. Reads the files
// afresh on every call; any thread.
#pragma once

#include <string>

namespace qm::power {

enum class ProvidingSource {
    none,     // no power source listed: a machine without a battery
    mains,    // a mains or USB supply is online
    battery,  // sources are listed and none of them is a mains supply online
};

class PowerSources {
public:
    explicit PowerSources(std::string sysRoot = "/sys") : root_(std::move(sysRoot)) {}

    ProvidingSource providing() const;
    // 90 without any source, 50 on mains, 10 otherwise: the standing handed to the network daemon.
    unsigned powerScore() const;
    bool isOnBatteryPower() const { return providing() == ProvidingSource::battery; }

private:
    std::string root_;
};

}  // namespace qm::power
