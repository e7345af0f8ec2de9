#include "core/grants/call.h"

#include <exception>

#include "core/grants/book.h"
#include "core/grants/records.h"
#include "core/json/writer.h"

namespace quillmere_net::grant_book {

namespace {

std::string_view offered_word(OfferedKind k) {
    switch (k) {
        case OfferedKind::grant: return "grant";
        case OfferedKind::removal: return "removal";
        case OfferedKind::carried: return "carried";
        case OfferedKind::known: return "known";
    }
    return "known";
}

struct Result {
    std::optional<Refusal> refusal;
    std::optional<OfferedKind> offered;
    std::optional<std::string> text;
};

Result refused(Refusal r) { return Result{r, std::nullopt, std::nullopt}; }

std::string answer(const Result& result, const Book& book, const std::optional<Parcel>& read) {
    json::Writer w;
    w.begin_object().key("ok").boolean(!result.refusal);
    if (result.refusal) {
        w.key("refusal").string(grants::code(*result.refusal)).key("message").string(grants::message(*result.refusal));
    }
    if (result.offered) w.key("offered").string(offered_word(*result.offered));
    if (result.text) w.key("text").string(*result.text);
    w.key("state").raw(state_json(book.state()));
    w.key("access").begin_array();
    for (const auto& a : book.access()) w.raw(access_json(a));
    w.end_array();
    w.key("owners").begin_array();
    for (const auto& k : book.owners()) w.string(k.text());
    w.end_array();
    w.key("parcels").begin_array();
    for (const auto& p : book.parcels()) w.raw(parcel_json(p));
    w.end_array();
    if (read) w.key("read").raw(parcel_json(*read));
    w.end_object();
    return w.take();
}

std::string call_inner(std::string_view request_text, const std::optional<std::array<std::uint8_t, 32>>& secret_key) {
    auto read_req = read_request(request_text);
    if (!read_req.ok()) return std::string(unreadable_answer);
    Request& q = *read_req.value;
    // Every token text is taken apart and verified once per request.
    grants::TokenCache cache;

    std::optional<Parcel> read_parcel;
    if (q.op == "read" && q.text) read_parcel = describe(*q.text, &cache);

    Book book = Book::open(std::move(q.state), q.me, q.now, cache);
    std::optional<grants::Signer> signer;
    if (secret_key) signer = grants::Signer::from_seed(*secret_key);

    Result result;
    const std::string& op = q.op;
    if (op == "open") {
    } else if (op == "read") {
        if (!read_parcel) result = refused(Refusal::malformed);
    } else if (op == "join") {
        if (!q.network) {
            result = refused(Refusal::malformed);
        } else if (!book.join_network(*q.network, q.now)) {
            result = refused(Refusal::otherNetwork);
        }
    } else if (op == "found") {
        book.found_network(q.now);
    } else if (op == "switch") {
        if (!q.network) {
            result = refused(Refusal::malformed);
        } else {
            book.switch_network(*q.network, q.now);
        }
    } else if (op == "owners") {
        if (!q.owners) {
            result = refused(Refusal::malformed);
        } else {
            book.set_owners(*q.owners, q.now);
        }
    } else if (op == "offer") {
        if (!q.text) {
            result = refused(Refusal::malformed);
        } else {
            auto o = book.offer(*q.text, q.now);
            if (o.ok()) {
                result.offered = o.value->kind;
            } else {
                result = refused(o.refusal);
            }
        }
    } else if (op == "delivered") {
        if (!q.text) {
            result = refused(Refusal::malformed);
        } else {
            book.delivered(*q.text);
        }
    } else if (op == "issue") {
        if (!signer || !q.invitation) {
            result = refused(Refusal::malformed);
        } else if (!book.state().network) {
            result = refused(Refusal::otherNetwork);
        } else {
            Grant g;
            g.v = 1;
            g.network = *book.state().network;
            g.id = Grant::random_id();
            g.subject = q.invitation->subject;
            g.targets = q.invitation->targets;
            g.permissions = q.invitation->permissions;
            g.ports = q.invitation->ports;
            g.role = q.invitation->role;
            g.expires = q.invitation->expires;
            g.issued = q.now;
            g.issuer = q.me;
            auto t = book.issue(g, *signer, q.now);
            if (t.ok()) {
                result.text = *t.value;
            } else {
                result = refused(t.refusal);
            }
        }
    } else if (op == "removeGrant" || op == "removeDevice") {
        if (!signer) {
            result = refused(Refusal::malformed);
        } else if (!book.state().network) {
            result = refused(Refusal::otherNetwork);
        } else {
            Removal r;
            r.v = 1;
            r.network = *book.state().network;
            if (op == "removeGrant") {
                r.grant = q.grant;
            } else {
                r.subject = q.device;
            }
            r.issued = q.now;
            r.until = q.until;
            r.issuer = q.me;
            auto t = book.remove(r, *signer, q.now);
            if (t.ok()) {
                result.text = *t.value;
            } else {
                result = refused(t.refusal);
            }
        }
    } else {
        result = refused(Refusal::malformed);
    }
    return answer(result, book, op == "read" && !result.refusal ? read_parcel : std::nullopt);
}

}  // namespace

std::string call(std::string_view request, const std::optional<std::array<std::uint8_t, 32>>& secret_key) {
    try {
        return call_inner(request, secret_key);
    } catch (const std::exception&) {
        // Only allocation can fail here; the caller still gets an answer.
        return std::string(unwritable_answer);
    }
}

}  // namespace quillmere_net::grant_book
