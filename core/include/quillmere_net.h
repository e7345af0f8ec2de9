/* The network core's C interface. Every function may be called from any thread; results that
 * are JSON texts follow one rule: the text is copied NUL-terminated when `buffer` is not null
 * and holds length + 1 bytes, and the length is returned; otherwise nothing is written and the
 * bitwise complement of the length is returned. -3 means a bad argument. */
#ifndef QUILLMERE_NET_H
#define QUILLMERE_NET_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One grant book request (a UTF-8 JSON text) with this device's 32-byte Ed25519 secret key
 * (or null when the operation signs nothing); writes the JSON answer. -3 for a null or
 * non-UTF-8 request. Shares no state with nodes. */
int64_t qm_grant_book(const char* request, const uint8_t* secret_key, char* buffer, size_t capacity);

/* A new X25519 private key (32 random bytes, clamped when used). Null out: nothing. */
void qm_key_generate(uint8_t* out);

/* The X25519 public key of a 32-byte private key. Nothing when a pointer is null. */
void qm_key_public(const uint8_t* private_key, uint8_t* out);

/* The X25519 private key derived from a 32-byte Ed25519 seed; false only for null pointers. */
bool qm_key_from_ed25519_seed(const uint8_t* seed, uint8_t* out);

/* The X25519 public key of an Ed25519 public key; false (nothing written) for bytes that are
 * no canonical curve point or a point of small order, or for null pointers. */
bool qm_public_from_ed25519_public(const uint8_t* ed25519_public, uint8_t* out);

#ifdef __cplusplus
}
#endif

#endif
