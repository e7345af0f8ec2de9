/*
 * Builds a JSON text from the courier's and the pairing's state and replaces a file with it away
 * from the main executor. The report is put together section by section; the cards are sorted by
 * name once, and that list also serves the delivery entries. The writer compares a new text with
 * the last one queued, hands it to a serial queue and gets the outcome back through the executor.
 * The remembered texts are touched on the executor alone, so they need no lock, and the constant
 * order within the report keeps equal state from looking like a change.
 */
#include "host/linking/grant_exchange/grant_status.h"

#include "host/linking/grant_exchange/permission_summary.h"
#include "kit/runtime/executor.h"
#include "kit/runtime/serial_queue.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace qm::host {

namespace {

using json = nlohmann::json;

std::string hex(grants::ByteView bytes) { return grants::GrantBook::hexPairs(bytes); }

// Rounded down to whole seconds: 12.9 gives 12, and -0.5 gives -1.
json seconds(coding::Date date) { return std::int64_t(std::floor(date.unixSeconds())); }

// Sorted, so that a different order of the same keys in the book leaves the report's bytes alone.
json sortedHex(const std::vector<grants::Bytes>& keys) {
    std::vector<std::string> texts;
    for (const auto& key : keys) texts.push_back(hex(key));
    std::sort(texts.begin(), texts.end());
    return texts;
}

// Keeps the given order. It starts as an explicit array because a default json value is null, and
// an empty list would print as null instead of [].
json keyList(const std::vector<grants::Bytes>& keys) {
    json list = json::array();
    for (const auto& key : keys) list.push_back(hex(key));
    return list;
}

}  // namespace

std::string grantStatusReport(const grants::GrantCourier& courier, const pairing::HostPairingState& pairing,
                              const std::string& displayName) {
    const auto& book = courier.book();
    json report;
    report["name"] = displayName;
    report["deviceKey"] = hex(courier.me());
    const auto network = book.network();
    report["network"] = network ? json(hex(*network)) : json(nullptr);
    report["owners"] = sortedHex(book.effectiveOwners());
    report["ownersByLink"] = sortedHex(book.owners());

    json computers = json::array();
    for (const auto& peer : courier.ownerComputers()) {
        computers.push_back({{"name", peer.name}, {"networkKey", hex(peer.publicKey)}});
    }
    report["computers"] = std::move(computers);

    // The cards are pointed to, not copied, so the courier must not change while the report is
    // built.
    std::vector<const grants::Card*> cards;
    for (const auto& [key, card] : courier.cards()) cards.push_back(&card);
    const auto byName = [](const grants::Card* a, const grants::Card* b) { return a->name < b->name; };
    // Stable, so cards with equal names stay in the order in which the courier lists them.
    std::stable_sort(cards.begin(), cards.end(), byName);
    json macs = json::array();
    for (const auto* card : cards) {
        macs.push_back({{"name", card->name},
                        {"deviceKey", hex(card->deviceKey)},
                        {"linked", courier.linked().contains(card->networkKey)},
                        {"takesMyGrants", card->acceptsMe},
                        {"network", card->network ? json(hex(*card->network)) : json(nullptr)},
                        {"seen", seconds(card->seen)}});
    }
    report["macs"] = std::move(macs);

    json access = json::array();
    for (const auto& entry : courier.deviceAccess()) {
        access.push_back({{"name", entry.subject.name},
                          {"deviceKey", hex(entry.subject.deviceKey)},
                          {"allows", permissionSummary(entry.permissions)},
                          {"ports", entry.ports},
                          {"expires", entry.expires ? seconds(*entry.expires) : json(nullptr)},
                          {"issuer", hex(entry.issuer)},
                          {"grants", entry.grants}});
    }
    report["access"] = std::move(access);

    json texts = json::array();
    for (const auto& parcel : book.parcels()) {
        json text;
        text["kind"] = parcel.kind == grants::Parcel::Kind::grant ? "grant" : "removal";
        if (parcel.id) text["id"] = *parcel.id;
        if (parcel.subject) text["subject"] = hex(*parcel.subject);
        if (parcel.expires) text["expires"] = seconds(*parcel.expires);
        std::vector<const grants::Card*> concerned;
        // Three cases: named devices, all devices, and no targets at all, which leaves the
        // "targets" key out. Without named devices the delivery covers every known card. With
        // three named devices of which two have a card, "targets" lists three keys and "delivery"
        // two entries.
        if (parcel.targets && parcel.targets->kind == grants::Targets::Kind::devices) {
            text["targets"] = keyList(parcel.targets->devices);
            for (const auto& target : parcel.targets->devices) {
                if (const auto* card = courier.card(target)) concerned.push_back(card);
            }
        } else {
            if (parcel.targets) text["targets"] = "all";
            concerned = cards;
        }
        if (parcel.role) text["role"] = *parcel.role == grants::Role::owner ? "owner" : "member";
        text["issuer"] = hex(parcel.issuer);
        std::stable_sort(concerned.begin(), concerned.end(), byName);
        json delivery = json::array();
        for (const auto* card : concerned) {
            json to{{"name", card->name},
                    {"deviceKey", hex(card->deviceKey)},
                    {"holds", courier.holds(parcel.text, card->deviceKey)}};
            // The key is present only where the courier has a refusal for this text and device.
            if (auto refused = courier.refusal(parcel.text, card->deviceKey)) to["refused"] = *refused;
            delivery.push_back(std::move(to));
        }
        text["delivery"] = std::move(delivery);
        texts.push_back(std::move(text));
    }
    report["texts"] = std::move(texts);

    json paired = json::array();
    for (const auto& peer : pairing.peers) {
        json entry{{"name", peer.name}, {"deviceKey", hex(peer.publicKey)}};
        if (peer.grantedBy) entry["grantedBy"] = hex(*peer.grantedBy);
        // A peer without a reach gets no "reach" key, which keeps it apart from one that reaches
        // "all".
        if (peer.reach) {
            if (peer.reach->kind == channel::InviteReach::Kind::all) entry["reach"] = "all";
            else entry["reach"] = keyList(peer.reach->devices);
        }
        paired.push_back(std::move(entry));
    }
    report["paired"] = std::move(paired);
    // The names come from other devices and may hold invalid UTF-8. `replace` puts the replacement
    // character there, where the default handler would throw.
    return report.dump(2, ' ', false, json::error_handler_t::replace);
}

// ---- The writer ----

struct GrantStatusWriter::Shared {
    std::string written;  // the bytes the file holds, as far as this run knows
    std::string queued;   // the newest bytes handed to the queue
};

namespace {

// Written to a 0600 temporary file in the same folder and renamed over the report.
bool writePrivately(const std::filesystem::path& file, const std::string& bytes) {
    // A folder that can't be made needs no check of its own: creating the temporary file then
    // fails and returns false.
    std::error_code ignored;
    std::filesystem::create_directories(file.parent_path(), ignored);
    std::string temporary = (file.parent_path() / (file.filename().string() + ".XXXXXX")).string();
    // mkostemp writes the chosen name into the string, which the rename and the unlink below use.
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, 0600) == 0;
    std::size_t done = 0;
    // A write may take only part of the bytes: of 5000 with 4096 taken, the next call starts at
    // 4096 with 904 left. An interrupted call is repeated, and any other failure ends the loop.
    while (ok && done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += std::size_t(n);
    }
    // The calls stand before `ok` so that they run after a failure too; the descriptor has to be
    // closed either way. Only a file that was fully written, synced and closed is renamed, so
    // until then the old report stays whole.
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (ok) ok = ::rename(temporary.c_str(), file.c_str()) == 0;
    if (!ok) ::unlink(temporary.c_str());
    return ok;
}

}  // namespace

GrantStatusWriter::GrantStatusWriter(runtime::Executor& executor, std::filesystem::path folder)
    : executor_(executor),
      file_(std::move(folder) / fileName),
      shared_(std::make_shared<Shared>()),
      queue_(std::make_unique<runtime::SerialQueue>("quillmere.grant-status")) {}

// Defined here because the header only declares the queue's and Shared's types, and destroying the
// queue needs the full one.
GrantStatusWriter::~GrantStatusWriter() = default;

void GrantStatusWriter::write(std::string report) {
    if (report == shared_->queued) return;
    shared_->queued = report;
    std::weak_ptr<Shared> weak = shared_;
    queue_->post([this, weak, file = file_, report = std::move(report)] {
        const bool ok = writePrivately(file, report);
        executor_.post([weak, ok, report] {
            auto shared = weak.lock();
            if (!shared) return;
            // Say A is stored and B fails: `queued` goes back to A, so handing in B again queues
            // it. If C was queued in the meantime, `queued` is C and stays, as C's own outcome
            // will settle it.
            if (ok) shared->written = report;
            else if (shared->queued == report) shared->queued = shared->written;
        });
    });
}

// The outcome of the last write may still be waiting in the executor when this returns.
void GrantStatusWriter::drain() { queue_->drain(); }

}  // namespace qm::host
