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

/* ---- Nodes ----
 * A node handle owns one node of the private network: its UDP sockets, its engine and, once
 * started, the engine thread "quillmere-net". Every node function accepts a null handle and then
 * answers its failure value. Node functions take the node's lock for one step and wake the
 * engine; callbacks run on the thread of the engine turn with no lock held, and may call back
 * into the same node. */
typedef struct qm_node qm_node;

/* `json` is one event object, valid only during the call. */
typedef void (*qm_event_callback)(void* context, const char* json);
/* The sender's 32-byte key and the datagram, valid only during the call. */
typedef void (*qm_datagram_callback)(void* context, const uint8_t* key, const uint8_t* data, size_t length);
/* Stream event mask: 1 readable, 2 writable, 4 connected, 8 closed. */
typedef void (*qm_stream_callback)(void* context, uint64_t stream, uint32_t mask);

qm_node* qm_node_new(const uint8_t* private_key, uint16_t listen_port, bool lighthouse, uint32_t punch_timeout_ms);
qm_node* qm_node_new2(const char* config_json);
void qm_node_free(qm_node* node);
bool qm_node_start(qm_node* node);
void qm_node_stop(qm_node* node);
/* One engine turn on the caller's thread; 0 on success, -1 on failure. Only sleeps (at most
 * 20 ms) while the engine thread runs. */
int32_t qm_node_poll(qm_node* node, uint32_t timeout_ms);

void qm_node_public_key(qm_node* node, uint8_t* out);
/* 10.77.1.2 is 0x0A4D0102. */
uint32_t qm_node_overlay_ip(qm_node* node);
bool qm_node_overlay_ip6(qm_node* node, uint8_t* out);
uint16_t qm_node_local_port(qm_node* node);
int64_t qm_node_local_candidates(qm_node* node, char* buffer, size_t capacity);
int64_t qm_node_health(qm_node* node, char* buffer, size_t capacity);
int64_t qm_node_peer_stats(qm_node* node, const uint8_t* peer_key, char* buffer, size_t capacity);
/* 0 none, 1 direct, 2 relay. */
uint8_t qm_node_path(qm_node* node, const uint8_t* peer_key);

bool qm_node_add_mapped_candidate(qm_node* node, const char* address);
void qm_node_network_changed(qm_node* node, const char* nat64_prefix);
void qm_node_set_nat64_prefix(qm_node* node, const char* nat64_prefix);
void qm_node_refresh(qm_node* node);

bool qm_node_add_peer(qm_node* node, const uint8_t* peer_key, bool lighthouse, const char* endpoint);
bool qm_node_remove_peer(qm_node* node, const uint8_t* peer_key);
bool qm_node_set_peer_candidates(qm_node* node, const uint8_t* peer_key, const char* candidates_json);
bool qm_node_set_peer_own(qm_node* node, const uint8_t* peer_key, bool own);

void qm_node_send_packet(qm_node* node, const uint8_t* packet, size_t length);
/* The packet's length when copied, 0 when none waits, the negated length when the buffer is
 * null or too small (the packet then stays first). */
int64_t qm_node_next_packet(qm_node* node, uint8_t* buffer, size_t capacity);
int32_t qm_node_send_datagram(qm_node* node, const uint8_t* peer_key, const uint8_t* data, size_t length);
void qm_node_set_datagram_callback(qm_node* node, qm_datagram_callback callback, void* context);
void qm_node_set_event_callback(qm_node* node, qm_event_callback callback, void* context);

/* Streams: ids are > 0; -1 nothing yet, -2 closed, -3 unknown stream, no streams or bad argument. */
bool qm_node_listen(qm_node* node, uint16_t port);
int64_t qm_node_accept(qm_node* node, uint16_t port, uint8_t* peer_key_out);
int64_t qm_stream_connect(qm_node* node, const uint8_t* peer_key, uint16_t port);
int64_t qm_stream_read(qm_node* node, int64_t stream, uint8_t* buffer, size_t capacity);
int64_t qm_stream_write(qm_node* node, int64_t stream, const uint8_t* data, size_t length);
int64_t qm_stream_unsent(qm_node* node, int64_t stream);   /* the send queue: in flight and not sent yet */
int64_t qm_stream_not_sent(qm_node* node, int64_t stream); /* of those, the bytes not sent yet */
bool qm_stream_close(qm_node* node, int64_t stream);
void qm_stream_set_callback(qm_node* node, int64_t stream, qm_stream_callback callback, void* context);

/* 1 when the node has a relay client afterwards, else 0. */
int32_t qm_node_enable_vpn_relay(qm_node* node, const uint8_t* private_key);
void qm_node_disable_vpn_relay(qm_node* node);
bool qm_node_vpn_relay_enabled(qm_node* node);
bool qm_node_set_service_answer(qm_node* node, bool allowed, uint64_t at);
bool qm_node_service_answer(qm_node* node, bool* allowed, uint64_t* at);

#ifdef __cplusplus
}
#endif

#endif
