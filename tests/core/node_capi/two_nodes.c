/* Two nodes driven through the C interface alone, compiled as C: they add each other as
 * peers, run their engine threads, exchange IP packets and report their paths as events. */
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "core/include/quillmere_net.h"

struct seen {
    atomic_int path_events;
    atomic_int direct_events;
};

static void on_event(void* context, const char* json) {
    struct seen* s = (struct seen*)context;
    if (strstr(json, "\"type\":\"path\"") != NULL) {
        atomic_fetch_add(&s->path_events, 1);
        if (strstr(json, "\"path\":\"direct\"") != NULL) atomic_fetch_add(&s->direct_events, 1);
    }
}

static void sleep_ms(long ms) {
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, NULL);
}

static void hex(const uint8_t* key, char* out) {
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < 32; ++i) {
        out[2 * i] = digits[key[i] >> 4];
        out[2 * i + 1] = digits[key[i] & 15];
    }
    out[64] = 0;
}

/* A UDP packet from `from` to `to` (overlay addresses), payload "ping" plus `tag`. */
static size_t udp_packet(uint32_t from, uint32_t to, uint8_t tag, uint8_t* out) {
    size_t len = 20 + 8 + 5;
    memset(out, 0, len);
    out[0] = 0x45;
    out[3] = (uint8_t)len;
    out[8] = 64;
    out[9] = 17;
    for (int i = 0; i < 4; ++i) {
        out[12 + i] = (uint8_t)(from >> (24 - 8 * i));
        out[16 + i] = (uint8_t)(to >> (24 - 8 * i));
    }
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum += (uint32_t)(out[i] << 8 | out[i + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    out[10] = (uint8_t)(~sum >> 8);
    out[11] = (uint8_t)~sum;
    out[21] = 9;
    out[23] = 9;
    out[25] = 13;
    memcpy(out + 28, "ping", 4);
    out[32] = tag;
    return len;
}

/* 0 on success; otherwise writes what went wrong. */
int qm_test_two_nodes(char* error, size_t capacity) {
    uint8_t ka[32], kb[32], pa[32], pb[32];
    char config[256], hex_key[65];
    qm_key_generate(ka);
    qm_key_generate(kb);
    /* Distinct overlay addresses: the first two key bytes decide them. */
    qm_key_public(ka, pa);
    qm_key_public(kb, pb);
    if (pa[0] == pb[0] && pa[1] == pb[1]) {
        snprintf(error, capacity, "keys collide");
        return 1;
    }
    hex(ka, hex_key);
    snprintf(config, sizeof config, "{\"private_key\":\"%s\",\"stun_servers\":[],\"streams\":false}", hex_key);
    qm_node* a = qm_node_new2(config);
    hex(kb, hex_key);
    snprintf(config, sizeof config, "{\"private_key\":\"%s\",\"stun_servers\":[],\"streams\":false}", hex_key);
    qm_node* b = qm_node_new2(config);
    if (a == NULL || b == NULL) {
        snprintf(error, capacity, "qm_node_new2 failed");
        return 1;
    }
    struct seen seen_a, seen_b;
    atomic_init(&seen_a.path_events, 0);
    atomic_init(&seen_a.direct_events, 0);
    atomic_init(&seen_b.path_events, 0);
    atomic_init(&seen_b.direct_events, 0);
    qm_node_set_event_callback(a, on_event, &seen_a);
    qm_node_set_event_callback(b, on_event, &seen_b);

    char endpoint[64];
    snprintf(endpoint, sizeof endpoint, "127.0.0.1:%u", (unsigned)qm_node_local_port(b));
    int ok = qm_node_add_peer(a, pb, false, endpoint);
    snprintf(endpoint, sizeof endpoint, "127.0.0.1:%u", (unsigned)qm_node_local_port(a));
    ok = ok && qm_node_add_peer(b, pa, false, endpoint);
    if (!ok) {
        snprintf(error, capacity, "qm_node_add_peer failed");
        qm_node_free(a);
        qm_node_free(b);
        return 1;
    }
    if (!qm_node_start(a) || !qm_node_start(b)) {
        snprintf(error, capacity, "qm_node_start failed");
        qm_node_free(a);
        qm_node_free(b);
        return 1;
    }
    uint32_t ip_a = qm_node_overlay_ip(a), ip_b = qm_node_overlay_ip(b);
    int result = 1;
    uint8_t packet[64], got[2048];
    for (int i = 0; i < 500 && result != 0; ++i) {
        size_t len = udp_packet(ip_a, ip_b, 1, packet);
        qm_node_send_packet(a, packet, len);
        len = udp_packet(ip_b, ip_a, 2, packet);
        qm_node_send_packet(b, packet, len);
        sleep_ms(10);
        int64_t at_b = qm_node_next_packet(b, got, sizeof got);
        int64_t at_a = qm_node_next_packet(a, got + 1024, 1024);
        if (at_b == 33 && at_a == 33 && got[32] == 1 && got[1024 + 32] == 2 && qm_node_path(a, pb) == 1 &&
            atomic_load(&seen_a.direct_events) > 0 && atomic_load(&seen_b.direct_events) > 0)
            result = 0;
    }
    if (result != 0)
        snprintf(error, capacity, "no exchange: path a->b %u, b->a %u, direct events %d/%d",
                 (unsigned)qm_node_path(a, pb), (unsigned)qm_node_path(b, pa), atomic_load(&seen_a.direct_events),
                 atomic_load(&seen_b.direct_events));
    qm_node_stop(a);
    qm_node_free(a);
    qm_node_free(b);
    return result;
}
