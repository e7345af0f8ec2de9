/* The grant book driven through its C function only, as the host application drives it. */
#include "tests/core/capi/grant_book_c.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/include/quillmere_net.h"

/* RFC 8032 test keys 1 and 2: this device, and another device. */
static const char* me_hex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
static const uint8_t me_seed[32] = {0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a,
                                    0xf4, 0x92, 0xec, 0x2c, 0xc4, 0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32,
                                    0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};
static const char* other_hex = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
static const uint8_t other_seed[32] = {0x4c, 0xcd, 0x08, 0x9b, 0x28, 0xff, 0x96, 0xda, 0x9d, 0xb6, 0xc3,
                                       0x46, 0xec, 0x11, 0x4e, 0x0f, 0x5b, 0x8a, 0x31, 0x9f, 0x35, 0xab,
                                       0xa6, 0x24, 0xda, 0x8c, 0xf6, 0xed, 0x4f, 0xb8, 0xa6, 0xfb};
static const char* phone_hex = "1111111111111111111111111111111111111111111111111111111111111111";
static const char* phone_net_hex = "2222222222222222222222222222222222222222222222222222222222222222";

static char failure[512];

static int fail(const char* what, const char* answer) {
    snprintf(failure, sizeof failure, "%s; answer: %.300s", what, answer ? answer : "(none)");
    return 0;
}

/* Runs one request; the answer is malloc'ed. Exercises the buffer rule on the way. */
static char* ask(const char* request, const uint8_t* key) {
    int64_t need = qm_grant_book(request, key, NULL, 0);
    if (need >= 0) return NULL;
    size_t length = (size_t)(~need);
    char small[4];
    if (qm_grant_book(request, key, small, sizeof small) != need && length + 1 > sizeof small) return NULL;
    char* buffer = malloc(length + 64);
    int64_t got = qm_grant_book(request, key, buffer, length + 64);
    if (got < 0) {
        free(buffer);
        return NULL;
    }
    return buffer;
}

/* Copies the JSON object that follows `"state":` (texts hold no braces). */
static char* member_object(const char* answer, const char* member) {
    char pattern[64];
    snprintf(pattern, sizeof pattern, "\"%s\":{", member);
    const char* at = strstr(answer, pattern);
    if (!at) return NULL;
    at += strlen(pattern) - 1;
    int depth = 0;
    const char* p = at;
    for (; *p; ++p) {
        if (*p == '{') depth++;
        if (*p == '}' && --depth == 0) break;
    }
    size_t n = (size_t)(p - at + 1);
    char* out = malloc(n + 1);
    memcpy(out, at, n);
    out[n] = 0;
    return out;
}

/* Copies the string member `"text":"..."` (token texts hold no escapes). */
static char* member_text(const char* answer, const char* member) {
    char pattern[64];
    snprintf(pattern, sizeof pattern, "\"%s\":\"", member);
    const char* at = strstr(answer, pattern);
    if (!at) return NULL;
    at += strlen(pattern);
    const char* end = strchr(at, '"');
    size_t n = (size_t)(end - at);
    char* out = malloc(n + 1);
    memcpy(out, at, n);
    out[n] = 0;
    return out;
}

static int is_b64url(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

/* qmg1. + base64url body + . + 86 base64url characters */
static int token_shape(const char* text, const char* tag) {
    if (strncmp(text, tag, 5) != 0) return 0;
    const char* body = text + 5;
    const char* dot = strchr(body, '.');
    if (!dot || dot == body) return 0;
    for (const char* p = body; p < dot; ++p)
        if (!is_b64url(*p)) return 0;
    const char* sig = dot + 1;
    if (strlen(sig) != 86) return 0;
    for (const char* p = sig; *p; ++p)
        if (!is_b64url(*p)) return 0;
    return 1;
}

static char* request(const char* op, const char* me, unsigned long long now, const char* state, const char* extra) {
    size_t n = strlen(op) + (state ? strlen(state) : 0) + (extra ? strlen(extra) : 0) + 256;
    char* out = malloc(n);
    snprintf(out, n, "{\"op\":\"%s\",\"me\":\"%s\",\"now\":%llu%s%s%s%s}", op, me, now, state ? ",\"state\":" : "",
             state ? state : "", extra ? "," : "", extra ? extra : "");
    return out;
}

static char* run(const char* op, const char* me, unsigned long long now, const char* state, const char* extra,
                 const uint8_t* key) {
    char* req = request(op, me, now, state, extra);
    char* answer = ask(req, key);
    free(req);
    return answer;
}

static const char* invitation(int private_network, int expires) {
    static char buf[1024];
    snprintf(buf, sizeof buf,
             "\"invitation\":{\"subject\":{\"name\":\"Phone\",\"deviceKey\":\"%s\"%s%s%s},\"targets\":\"all\","
             "\"permissions\":{\"screen\":true,\"audio\":false,\"control\":true,\"clipboard\":false,\"files\":true,"
             "\"privateNetwork\":%s,\"console\":false},\"role\":\"member\"%s}",
             phone_hex, private_network ? ",\"networkKey\":\"" : "", private_network ? phone_net_hex : "",
             private_network ? "\"" : "", private_network ? "true" : "false", expires ? ",\"expires\":1100" : "");
    return buf;
}

int grant_book_c_scenario(void) {
    int ok = 1;
    char* a = NULL;
    char *state = NULL, *founded = NULL, *grant = NULL, *network = NULL;

    /* open on no state */
    a = run("open", me_hex, 1000, NULL, NULL, NULL);
    if (!a || strcmp(a, "{\"ok\":true,\"state\":{\"network\":null,\"owners\":[],\"grants\":[],\"removals\":[],"
                        "\"outbox\":[],\"carried\":[]},\"access\":[],\"owners\":[],\"parcels\":[]}") != 0) {
        ok = fail("open", a);
        goto done;
    }
    free(a);

    /* bad requests get the fixed answer; a null request is a bad argument */
    if (qm_grant_book(NULL, NULL, NULL, 0) != -3 || qm_grant_book("{\"op\":\"open\",\"me\":\"\xff\"}", NULL, NULL, 0) != -3) {
        ok = fail("bad argument", NULL);
        goto done;
    }
    a = run("open", "D75A", 1000, NULL, NULL, NULL);
    if (!a || strcmp(a, "{\"ok\":false,\"refusal\":\"malformed\",\"message\":\"malformed request\"}") != 0) {
        ok = fail("unreadable request", a);
        goto done;
    }
    free(a);

    /* found */
    a = run("found", me_hex, 1000, NULL, NULL, NULL);
    founded = a ? member_object(a, "state") : NULL;
    network = founded ? member_text(founded, "network") : NULL;
    if (!a || !strstr(a, "\"ok\":true") || !network || strlen(network) != 32 || !strstr(founded, me_hex)) {
        ok = fail("found", a);
        goto done;
    }
    free(a);

    /* issue without a key is malformed */
    a = run("issue", me_hex, 1000, founded, invitation(1, 0), NULL);
    if (!a || !strstr(a, "\"ok\":false,\"refusal\":\"malformed\",\"message\":\"malformed\"")) {
        ok = fail("issue without key", a);
        goto done;
    }
    free(a);

    /* issue */
    a = run("issue", me_hex, 1000, founded, invitation(1, 0), me_seed);
    grant = a ? member_text(a, "text") : NULL;
    state = a ? member_object(a, "state") : NULL;
    if (!a || !strstr(a, "\"ok\":true") || !grant || !token_shape(grant, "qmg1.") ||
        !strstr(a, "\"access\":[{\"subject\":{\"name\":\"Phone\"")) {
        ok = fail("issue", a);
        goto done;
    }
    free(a);

    /* read */
    {
        size_t n = strlen(grant) + 32;
        char* extra = malloc(n);
        snprintf(extra, n, "\"text\":\"%s\"", grant);
        a = run("read", me_hex, 1000, state, extra, NULL);
        free(extra);
        if (!a || !strstr(a, "\"read\":{\"text\":\"qmg1.") || !strstr(a, "\"kind\":\"grant\"") ||
            !strstr(a, "\"name\":\"Phone\"") || !strstr(a, "\"networkKey\":\"2222")) {
            ok = fail("read", a);
            goto done;
        }
        free(a);
    }

    /* an offer with one signature character changed */
    {
        size_t n = strlen(grant) + 32;
        char* extra = malloc(n);
        snprintf(extra, n, "\"text\":\"%s\"", grant);
        char* sig = strrchr(extra, '.') + 1;
        *sig = *sig == 'A' ? 'B' : 'A';
        a = run("offer", me_hex, 1000, founded, extra, NULL);
        free(extra);
        if (!a || !strstr(a, "\"ok\":false,\"refusal\":\"badSignature\",\"message\":\"signature doesn't match\"")) {
            ok = fail("broken signature", a);
            goto done;
        }
        free(a);
    }

    /* a grant signed by someone who is not an owner of this network */
    {
        char extra[128];
        snprintf(extra, sizeof extra, "\"network\":\"%s\"", network);
        a = run("join", other_hex, 1000, NULL, extra, NULL);
        char* joined = a ? member_object(a, "state") : NULL;
        free(a);
        char owners[128];
        snprintf(owners, sizeof owners, "\"owners\":[\"%s\"]", other_hex);
        a = run("owners", other_hex, 1000, joined, owners, NULL);
        free(joined);
        char* theirs = a ? member_object(a, "state") : NULL;
        free(a);
        a = run("issue", other_hex, 1000, theirs, invitation(0, 0), other_seed);
        free(theirs);
        char* foreign = a ? member_text(a, "text") : NULL;
        if (!foreign) {
            ok = fail("outsider issue", a);
            goto done;
        }
        free(a);
        size_t n = strlen(foreign) + 32;
        char* offer = malloc(n);
        snprintf(offer, n, "\"text\":\"%s\"", foreign);
        free(foreign);
        a = run("offer", me_hex, 1000, founded, offer, NULL);
        free(offer);
        if (!a || !strstr(a, "\"ok\":false,\"refusal\":\"notAnOwner\",\"message\":\"not signed by an owner of this network\"")) {
            ok = fail("not an owner", a);
            goto done;
        }
        free(a);
    }

    /* removeGrant */
    {
        char* id = NULL;
        a = run("open", me_hex, 1000, state, NULL, NULL);
        const char* g = a ? strstr(a, "\"access\":[") : NULL;
        g = g ? strstr(g, "\"grants\":[\"") : NULL;
        if (g) {
            id = malloc(33);
            memcpy(id, g + strlen("\"grants\":[\""), 32);
            id[32] = 0;
        }
        free(a);
        if (!id) {
            ok = fail("grant id", NULL);
            goto done;
        }
        char extra[128];
        snprintf(extra, sizeof extra, "\"grant\":\"%s\"", id);
        free(id);
        a = run("removeGrant", me_hex, 1001, state, extra, me_seed);
        char* removal = a ? member_text(a, "text") : NULL;
        if (!a || !strstr(a, "\"ok\":true") || !removal || !token_shape(removal, "qmr1.") ||
            !strstr(a, "\"access\":[]")) {
            free(removal);
            ok = fail("removeGrant", a);
            goto done;
        }
        free(removal);
        free(a);
    }

    /* expiry: a grant that ran out is refused when offered */
    {
        a = run("issue", me_hex, 1000, founded, invitation(0, 1), me_seed);
        char* expiring = a ? member_text(a, "text") : NULL;
        free(a);
        if (!expiring) {
            ok = fail("issue expiring", NULL);
            goto done;
        }
        size_t n = strlen(expiring) + 32;
        char* offer = malloc(n);
        snprintf(offer, n, "\"text\":\"%s\"", expiring);
        free(expiring);
        a = run("offer", me_hex, 1100, founded, offer, NULL);
        free(offer);
        if (!a || !strstr(a, "\"ok\":false,\"refusal\":\"expired\",\"message\":\"expired\"")) {
            ok = fail("expired", a);
            goto done;
        }
        free(a);
    }
    a = NULL;

done:
    free(a);
    free(state);
    free(founded);
    free(grant);
    free(network);
    return ok;
}

const char* grant_book_c_failure(void) { return failure; }
