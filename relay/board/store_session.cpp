#include "relay/board/store_session.h"

namespace qm::relay::board {

ApplyOutcome StoreSession::apply(const BoardRequest& request, std::int64_t now, std::int64_t oldest,
                                 const Quotas& quotas) {
    ApplyOutcome out;
    begin();
    try {
        if (!take(request.challenge, now)) {
            rollback();
            out.kind = ApplyOutcome::Kind::unknown_challenge;
            return out;
        }
        for (const auto& zone : request.zones) {
            bool writes = false;
            bool changed = false;
            for (const auto& op : zone.ops) writes = writes || op.writes() || op.kind == Operation::Kind::remove;
            if (writes) lock_zone(zone.zone);
            auto& results = out.results.emplace_back();
            for (const auto& op : zone.ops) {
                auto& result = results.emplace_back();
                switch (op.kind) {
                    case Operation::Kind::all:
                        result.notes = all(zone.zone, oldest);
                        break;
                    case Operation::Kind::read: {
                        auto& notes = result.notes.emplace();
                        for (const auto& name : op.names)
                            if (auto note = read(zone.zone, name, oldest)) notes.emplace(name, std::move(*note));
                        break;
                    }
                    case Operation::Kind::write:
                        for (const auto& [name, note] : op.notes) write(zone.zone, name, note, now);
                        changed = true;
                        break;
                    case Operation::Kind::create: {
                        const auto& [name, note] = *op.notes.begin();
                        result.created = create(zone.zone, name, note, now, oldest);
                        changed = changed || *result.created;
                        break;
                    }
                    case Operation::Kind::remove:
                        for (const auto& name : op.names) changed = remove(zone.zone, name) || changed;
                        break;
                }
            }
            bool grew = false;
            for (const auto& op : zone.ops) grew = grew || op.writes();
            if (grew) {
                const auto [notes, bytes] = usage(zone.zone, oldest);
                if (notes > quotas.notes_per_zone || bytes > quotas.bytes_per_zone) {
                    rollback();
                    return ApplyOutcome{ApplyOutcome::Kind::zone_full, {}, {}};
                }
            }
            if (changed) {
                announce(zone.zone);
                out.changed.insert(zone.zone);
            }
        }
        commit();
    } catch (...) {
        rollback();
        throw;
    }
    return out;
}

}  // namespace qm::relay::board
