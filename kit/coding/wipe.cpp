#include "kit/coding/wipe.h"

#include "platform/crypto/crypto.h"

namespace qm::coding {

// The whole capacity is overwritten: a shorter value may sit in a buffer that once held more.
void wipeSecret(std::string& text) {
    text.resize(text.capacity());
    crypto::wipe(text.data(), text.size());
    text.clear();
}

void wipeSecret(std::vector<std::uint8_t>& bytes) {
    bytes.resize(bytes.capacity());
    crypto::wipe(bytes.data(), bytes.size());
    bytes.clear();
}

}  // namespace qm::coding
