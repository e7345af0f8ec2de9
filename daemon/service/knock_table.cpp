/*
 * Forwards each call to a Knocks object that only this source file sees.
 */
#include "daemon/service/knock_table.h"

#include "daemon/memory/knocks.h"

namespace quillmered::service {

struct KnockTable::Impl {
    quillmere_net::daemon::Knocks knocks;
};

KnockTable::KnockTable() : impl_(std::make_unique<Impl>()) {}
// Defined here because unique_ptr can destroy Impl only where the type is complete; a default in
// the header wouldn't compile for its users.
KnockTable::~KnockTable() = default;
void KnockTable::read(const std::string& path) { impl_->knocks.read(path); }
int KnockTable::apply(quillmere_net::daemon::RunningNode& node,
                      const std::vector<quillmere_net::daemon::PeerEntry>& peers, std::uint64_t now) {
    return impl_->knocks.apply(node, peers, now);
}
void KnockTable::rebuilt() { impl_->knocks.rebuilt(); }

}  // namespace quillmered::service
