// The clipboard offers a compositor tells through clipboard control, read without trusting them:
// each offer is announced, then its MIME types one by one, then it may become the selection.
// Values only; the clipboard's listeners read through this, keyed by the offers' objects.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qm::platform_wayland {

template <class Offer>
class ClipboardOffers {
public:
    // No offer keeps more types than this (a clipboard's owner offers a handful).
    static constexpr std::size_t typeLimit = 64;

    void announced(Offer offer) { types_[offer]; }

    // One more type of an announced offer; each is kept once.
    void type(Offer offer, const char* type) {
        if (!type) return;
        const auto it = types_.find(offer);
        if (it == types_.end()) return;
        auto& list = it->second;
        if (list.size() >= typeLimit || std::find(list.begin(), list.end(), type) != list.end()) return;
        list.emplace_back(type);
    }

    struct Selection {
        std::vector<std::string> types;  // without `ownType`
        bool ours = false;               // it holds `ownType`
    };
    // The offer became the selection (a null one: the clipboard is empty); it is no longer kept here.
    Selection select(Offer offer, std::string_view ownType) {
        Selection out;
        if (!offer) return out;
        if (const auto it = types_.find(offer); it != types_.end()) {
            out.types = std::move(it->second);
            types_.erase(it);
        }
        const auto own = std::find(out.types.begin(), out.types.end(), ownType);
        out.ours = own != out.types.end();
        if (out.ours) out.types.erase(own);
        return out;
    }

    // Forgets an offer that is not wanted; false when it was not kept.
    bool forget(Offer offer) { return types_.erase(offer) > 0; }

    // Hands every offer still kept to `destroy`, and forgets them.
    void clear(const std::function<void(Offer)>& destroy) {
        for (auto& [offer, types] : types_) destroy(offer);
        types_.clear();
    }

    std::size_t size() const { return types_.size(); }

private:
    std::map<Offer, std::vector<std::string>> types_;
};

}  // namespace qm::platform_wayland
