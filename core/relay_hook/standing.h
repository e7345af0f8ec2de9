// What quillmered's standing relay client takes from the configuration it acts on: whether the
// relay service may be used, the relay URL, and the peers marked to be kept through it.
// Pure; any thread.
#pragma once

#include "core/daemon_config/daemon_config.h"
#include "core/offsite/offsite.h"

namespace quillmere_net::relay_hook {

// `acting` is the configuration after `daemon::acting_on` (the owner's answer applied).
offsite::StandingConfig standing_config(const daemon::DaemonConfig& acting);

}  // namespace quillmere_net::relay_hook
