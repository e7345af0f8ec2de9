/* Node keys through the C interface. */
#include "tests/core/capi/grant_book_c.h"

#include <string.h>

#include "core/include/quillmere_net.h"

static int hexval(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

static void unhex(const char* s, uint8_t* out) {
    for (int i = 0; i < 32; ++i) out[i] = (uint8_t)(hexval(s[2 * i]) * 16 + hexval(s[2 * i + 1]));
}

int keys_c_scenario(void) {
    uint8_t priv[32], pub[32], expect[32];
    /* RFC 7748 section 6.1, Alice. */
    unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a", priv);
    unhex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a", expect);
    qm_key_public(priv, pub);
    if (memcmp(pub, expect, 32) != 0) return 0;

    /* The device's seed and its Ed25519 public key lead to the same X25519 public key. */
    uint8_t seed[32], ed_pub[32], derived[32], from_seed_pub[32], converted[32];
    unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60", seed);
    unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", ed_pub);
    if (!qm_key_from_ed25519_seed(seed, derived)) return 0;
    qm_key_public(derived, from_seed_pub);
    if (!qm_public_from_ed25519_public(ed_pub, converted)) return 0;
    if (memcmp(from_seed_pub, converted, 32) != 0) return 0;

    /* The neutral point and bytes that are no point are refused; null pointers do nothing. */
    uint8_t neutral[32] = {1};
    uint8_t not_point[32] = {2};
    if (qm_public_from_ed25519_public(neutral, converted) || qm_public_from_ed25519_public(not_point, converted)) return 0;
    if (qm_key_from_ed25519_seed(NULL, derived) || qm_public_from_ed25519_public(ed_pub, NULL)) return 0;
    qm_key_generate(NULL);
    qm_key_public(NULL, pub);

    uint8_t a[32], b[32];
    qm_key_generate(a);
    qm_key_generate(b);
    return memcmp(a, b, 32) != 0;
}
