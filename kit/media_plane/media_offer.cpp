/*
 * Writes, reads and alters the property list of a media offer through libplist. encode()
 * compresses the blob and stores it beside the mode and call identifier, and decode() reverses
 * that. rewrite() parses an existing offer, changes the identifier and the stream numbers inside
 * the blob, then compresses and serialises again. A Plist owns each tree, so early returns free
 * it. A blob that does not inflate is treated as unreadable, not as an error.
 */
#include "kit/media_plane/media_offer.h"

#include <plist/plist.h>

#include <cstdlib>
#include <limits>
#include <memory>

#include "kit/rfb/deflater.h"
#include "kit/media_plane/proto_message.h"
#include "kit/rfb/inflater.h"

namespace qm::mediaplane {

using rfb::RFBError;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Freeing the root frees the whole tree, so nodes looked up in it must not be freed separately or
// used after the Plist is gone.
struct PlistFree {
    void operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }
};
using Plist = std::unique_ptr<void, PlistFree>;

Expected<Plist, RFBError> parseDictionary(std::span<const std::uint8_t> bytes) {
    // libplist takes a 32-bit length, so a larger input has to be refused before the cast below
    // would cut it short.
    if (bytes.size() > std::numeric_limits<std::uint32_t>::max())
        return unexpected(RFBError::protocolError("Media offer isn't a property list"));
    // The null start value matters: the parser's return code is not read, and a root that is still
    // null is the sign of failure.
    plist_t root = nullptr;
    plist_from_memory(reinterpret_cast<const char*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()), &root);
    if (root == nullptr) return unexpected(RFBError::protocolError("Media offer isn't a property list"));
    // Ownership is taken before the type check, so a tree that is not a dictionary is freed on
    // that return too.
    Plist owned(root);
    if (plist_get_node_type(root) != PLIST_DICT) return unexpected(RFBError::protocolError("Media offer isn't a dictionary"));
    return owned;
}

Expected<Bytes, RFBError> serialise(plist_t dict) {
    char* out = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(dict, &out, &length);
    if (out == nullptr) return unexpected(RFBError::protocolError("Media offer not written"));
    Bytes bytes(out, out + length);
    // The buffer was allocated by libplist and goes back through its own function, after the bytes
    // are copied. The dictionary itself stays with the caller.
    plist_to_bin_free(out);
    return bytes;
}

// A missing key and a value of another type both give nothing, while a data node without a pointer
// gives an empty result. The bytes are copied, so they stay valid when rewrite() replaces the node
// they came from.
std::optional<Bytes> dataValue(plist_t dict, const char* key) {
    plist_t node = plist_dict_get_item(dict, key);
    if (node == nullptr || plist_get_node_type(node) != PLIST_DATA) return std::nullopt;
    std::uint64_t length = 0;
    const char* data = plist_get_data_ptr(node, &length);
    if (data == nullptr) return Bytes{};
    return Bytes(data, data + length);
}

}  // namespace

std::optional<Bytes> MediaOfferBlob::inflateBlob(std::span<const std::uint8_t> compressed) {
    try {
        rfb::Inflater inflater;
        // The limit applies to the decompressed size, so a small input cannot expand past
        // 4,194,304 bytes. The result is copied while the inflater still exists.
        auto view = inflater.inflate(compressed, blobLimit);
        return Bytes(view.begin(), view.end());
    } catch (const RFBError&) {
        return std::nullopt;  // not zlib data, or over the limit: the offer carries no readable blob
    }
}

Expected<Bytes, RFBError> MediaOfferBlob::encode(std::int64_t mode, std::span<const std::uint8_t> mediaBlob,
                                                 const coding::Uuid& callID,
                                                 std::optional<std::span<const std::uint8_t>> endpointInfo) {
    auto compressed = hp::Deflater::zlib(mediaBlob);
    if (!compressed) return unexpected(compressed.error());
    Plist dict(plist_new_dict());
    // The dictionary takes ownership of each node set into it, so the new nodes are not freed
    // here. The mode is stored as unsigned, and decode() casts it back.
    plist_dict_set_item(dict.get(), modeKey, plist_new_uint(static_cast<std::uint64_t>(mode)));
    plist_dict_set_item(dict.get(), blobKey,
                        plist_new_data(reinterpret_cast<const char*>(compressed->data()), compressed->size()));
    plist_dict_set_item(dict.get(), callIDKey, plist_new_string(callID.text().c_str()));
    if (endpointInfo)
        plist_dict_set_item(dict.get(), endpointKey,
                            plist_new_data(reinterpret_cast<const char*>(endpointInfo->data()), endpointInfo->size()));
    return serialise(dict.get());
}

Expected<MediaOfferBlob::Decoded, RFBError> MediaOfferBlob::decode(std::span<const std::uint8_t> offer) {
    auto dict = parseDictionary(offer);
    if (!dict) return unexpected(dict.error());
    // Only a list that does not parse or is not a dictionary fails. A key that is missing or has
    // the wrong type leaves its member unset, so callers must test each one.
    Decoded d;
    if (auto blob = dataValue(dict->get(), blobKey)) d.mediaBlob = inflateBlob(*blob);
    if (plist_t node = plist_dict_get_item(dict->get(), modeKey); node && plist_get_node_type(node) == PLIST_UINT) {
        std::uint64_t v = 0;
        plist_get_uint_val(node, &v);
        d.mode = static_cast<std::int64_t>(v);
    }
    if (plist_t node = plist_dict_get_item(dict->get(), callIDKey); node && plist_get_node_type(node) == PLIST_STRING) {
        // By pointer and length: libplist's copying getter asserts on text holding a NUL.
        std::uint64_t length = 0;
        if (const char* text = plist_get_string_ptr(node, &length)) d.callID = std::string(text, length);
    }
    return d;
}

Expected<Bytes, RFBError> MediaOfferBlob::rewrite(std::span<const std::uint8_t> offer, const coding::Uuid& callID,
                                                  std::uint32_t ssrc) {
    auto dict = parseDictionary(offer);
    if (!dict) return unexpected(dict.error());
    // The identifier is replaced only where the offer already had one; the key is never added.
    if (plist_dict_get_item(dict->get(), callIDKey) != nullptr)
        plist_dict_set_item(dict->get(), callIDKey, plist_new_string(callID.text().c_str()));
    if (auto blob = dataValue(dict->get(), blobKey)) {
        // A blob that is absent or does not inflate stays as it was, and the offer is still
        // written with the new identifier. One that inflates but does not parse as a message is an
        // error.
        if (auto inflated = inflateBlob(*blob)) {
            auto message = ProtoMessage::parse(*inflated);
            if (!message) return unexpected(message.error());
            // Both numbers are tried, so the caller need not say which kind of stream this is. A
            // blob from MediaBlobBuilder::audio() has field 3 and no field 5, and the second pass
            // then changes nothing.
            for (std::uint64_t number : {3u, 5u}) {
                for (auto& field : message->fields) {
                    if (field.number != number) continue;
                    // A first field that is not bytes, or whose bytes do not parse, is left alone,
                    // and the search still ends there.
                    if (auto* bytes = std::get_if<ProtoMessage::Bytes>(&field.value)) {
                        if (auto nested = ProtoMessage::parse(bytes->value)) {
                            nested->setVarint(1, ssrc);
                            bytes->value = nested->encoded();
                        }
                    }
                    break;  // only the first field with the number
                }
            }
            // The blob changed size and content, so it is compressed afresh and replaces the old
            // data node.
            auto compressed = hp::Deflater::zlib(message->encoded());
            if (!compressed) return unexpected(compressed.error());
            plist_dict_set_item(dict->get(), blobKey,
                                plist_new_data(reinterpret_cast<const char*>(compressed->data()), compressed->size()));
        }
    }
    auto written = serialise(dict->get());
    // What the reader took in must come out readable: a value it read but cannot write back
    // (text that is not UTF-8, say) fails here rather than reaching the peer.
    if (written && !parseDictionary(*written)) return unexpected(RFBError::protocolError("Media offer not written"));
    return written;
}

}  // namespace qm::mediaplane
