// The popover's list of files being sent to phones, as plain values: one row per transfer in the
// engine's order (symbol, name, the Retry and stop buttons, the progress bar, the status line)
// and whether "Clear" is offered. The widgets draw these and call the engine.
#pragma once

#include "host/shell/popover/popover_model.h"
#include "kit/transfers/outgoing_transfers.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qm::host::popover {

struct SendingRow {
    coding::Uuid id;
    std::string name;
    std::string symbol;  // "arrow.up.circle", "pause.circle", …
    StateColor color = StateColor::secondary;
    bool retry = false;               // "Retry"
    bool stop = false;                // the stop button ("Stop sending"), while active
    std::optional<double> progress;   // 0…1, only while sending or checking
    std::string status;               // transferStatusText
    friend bool operator==(const SendingRow&, const SendingRow&) = default;
};

struct SendingSection {
    bool clear = false;  // some transfer is finished
    std::vector<SendingRow> rows;
};

// `canRetry`: the engine's answer for a transfer.
SendingSection sendingSection(const std::vector<transfers::OutgoingTransfer>& transfers,
                              const std::function<bool(const coding::Uuid&)>& canRetry);

// "Zipping for Pocket…", "To Pocket · 1.2 MB of 3.4 MB", …
std::string transferStatusText(const transfers::OutgoingTransfer& transfer);

// A file size as people read it: decimal units, "12 bytes", "1 byte", "340 KB", "1.2 MB", "2.35 GB".
std::string fileByteCount(std::uint64_t bytes);

}  // namespace qm::host::popover
