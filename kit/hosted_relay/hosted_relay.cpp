/*
 * Keeps one relay answer in a settings store and works out what a device's report should lead to.
 * Changes to the answer end in announce(), which brings the mesh configuration into step for the
 * standard store and then calls the one process-wide listener. Reports come in through stepFor(),
 * which either compares dated answers or follows a small record kept per device under toldKey. The
 * two step() functions only decide; stepFor() does the storing.
 */
#include "kit/hosted_relay/hosted_relay.h"

#include <mutex>

#include "kit/wire/pairing_records.h"
#include "platform/settings/settings_store.h"

namespace qm::mesh {
namespace {

// Held only while the listener is copied or replaced.
std::mutex listenerMutex;
std::function<void()>& listener() {
    static std::function<void()> f;
    return f;
}

// The answer changed in `store`: the tunnel follows when it is the standard store, then whoever
// listens is told.
void announce(const settings::SettingsStore& store) {
    if (const auto standard = settings::SettingsStore::defaultsFile(); standard && *standard == store.file())
        HostedRelay::tellTunnel(store);
    // The listener is copied under the lock and called outside it, so it may itself call
    // setChangedListener() without a deadlock.
    std::function<void()> f;
    {
        std::lock_guard lock(listenerMutex);
        f = listener();
    }
    if (f) f();
}

}  // namespace

// False when the configuration can't be loaded or saved.
bool HostedRelay::tellTunnel(const settings::SettingsStore& store, const std::optional<std::string>& meshFile) {
    auto config = MeshConfig::loadForChange(meshFile);
    if (!config) return false;
    const bool wanted = isAllowed(store);
    // A flag that is not set and a relay that is not wanted already agree, so the file is not
    // written.
    if ((!config->hostedRelay && !wanted) || config->hostedRelay == wanted) return true;
    config->hostedRelay = wanted;
    return !config->save(meshFile);
}

void HostedRelay::setChangedListener(std::function<void()> f) {
    std::lock_guard lock(listenerMutex);
    listener() = std::move(f);
}

std::string_view HostedRelay::answerText(Answer a) {
    switch (a) {
        case Answer::allowed: return "allowed";
        case Answer::refused: return "refused";
        case Answer::undecided: break;
    }
    return "undecided";
}

// Unknown text gives nothing, and stepFor() then treats the device as having no record.
std::optional<HostedRelay::Told> HostedRelay::toldFromText(std::string_view t) {
    if (t == "asked") return Told::asked;
    if (t == "mine") return Told::mine;
    if (t == "seen") return Told::seen;
    if (t == "undoing") return Told::undoing;
    return std::nullopt;
}

std::string_view HostedRelay::toldText(Told t) {
    switch (t) {
        case Told::asked: return "asked";
        case Told::mine: return "mine";
        case Told::seen: return "seen";
        case Told::undoing: return "undoing";
    }
    return "asked";
}

// Missing or unknown text reads as undecided, never as consent.
HostedRelay::Answer HostedRelay::answer(const settings::SettingsStore& store) {
    const auto text = store.string(answerKey);
    if (text == "allowed") return Answer::allowed;
    if (text == "refused") return Answer::refused;
    return Answer::undecided;
}

std::optional<ServiceAnswer> HostedRelay::person(const settings::SettingsStore& store) {
    const auto a = answer(store);
    if (a == Answer::undecided) return std::nullopt;
    std::uint64_t at = 1;  // undated
    if (const auto v = store.value(answeredAtKey)) {
        if (const auto* i = v->integer(); i && *i >= 0) at = static_cast<std::uint64_t>(*i);
        else if (const auto* r = v->real(); r && *r >= 0) at = static_cast<std::uint64_t>(*r);
    }
    return ServiceAnswer{a == Answer::allowed, at};
}

void HostedRelay::set(Answer a, coding::Date now, settings::SettingsStore& store) {
    const auto stored = answer(store);
    // A new consent starts the device records afresh. Otherwise a device recorded as seen and now
    // off would be left alone by step() instead of being told.
    if (a == Answer::allowed && stored != Answer::allowed) store.remove(toldKey);
    if (a == Answer::undecided) {
        store.remove(answeredAtKey);
        store.set(answerKey, answerText(a));
        announce(store);
        return;
    }
    // Repeating an answer that already has a date keeps that date, so it doesn't pass for a newer
    // one on other devices. The earlier answer goes into given() before either key is overwritten.
    if (!(stored == a && store.value(answeredAtKey))) {
        const auto given = ServiceAnswer::given(a == Answer::allowed, now, person(store));
        store.set(answeredAtKey, static_cast<std::int64_t>(given.at));
    }
    store.set(answerKey, answerText(a));
    announce(store);
}

// A refusal without a date, which person() reports with 1. A later set() to refused does give it
// one.
void HostedRelay::notNow(settings::SettingsStore& store) {
    store.remove(answeredAtKey);
    store.set(answerKey, answerText(Answer::refused));
    announce(store);
}

// False means the store is unchanged and nobody was told. The date stored is the one heardAt()
// returns, not the raw one.
bool HostedRelay::hear(const ServiceAnswer& heard, coding::Date now, settings::SettingsStore& store) {
    if (!heard.isDated()) return false;
    const auto a = heard.heardAt(now);
    if (!a.beats(person(store))) return false;
    store.set(answeredAtKey, static_cast<std::int64_t>(a.at));
    store.set(answerKey, answerText(a.allowed ? Answer::allowed : Answer::refused));
    announce(store);
    return true;
}

// Gives a date only when the stored answer agrees with the flag, so a date is not attached to the
// opposite answer.
std::optional<std::uint64_t> HostedRelay::dateToTell(bool flag, const settings::SettingsStore& store) {
    const auto p = person(store);
    if (p && p->allowed == flag && p->isDated()) return p->at;
    return std::nullopt;
}

// The record remembers who switched a device's relay on. Allowed and off with no record gives
// tell(true) and asked; once the device reports on, that becomes mine. A later refusal then gives
// tell(false) and undoing, and the record goes when the device reports off. A device that was on
// without being asked is recorded as seen, and a refusal leaves it running.
std::pair<HostedRelay::Step, std::optional<HostedRelay::Told>> HostedRelay::step(Answer answer, bool on, bool,
                                                                                  bool canChange,
                                                                                  std::optional<Told> told) {
    switch (answer) {
        case Answer::undecided: return {canChange ? Step::ask() : Step::nothing(), told};
        case Answer::allowed:
            if (on) {
                const bool caused = told == Told::asked || told == Told::mine;
                return {Step::nothing(), caused ? Told::mine : Told::seen};
            }
            // This device was on before and has since been switched off, so it is not switched on
            // again.
            if (told == Told::mine || told == Told::seen) return {Step::nothing(), told};
            if (canChange) return {Step::tell(true), Told::asked};
            return {Step::nothing(), told};
        case Answer::refused:
            if (told == Told::seen || !told) return {Step::nothing(), std::nullopt};
            if (!on) return {Step::nothing(), std::nullopt};
            if (canChange) return {Step::tell(false), Told::undoing};
            return {Step::nothing(), told};
    }
    return {Step::nothing(), told};
}

// The later date wins. On equal dates a refusal wins: allowed here and refused there, both at 50,
// gives hear, and the reverse gives tell.
HostedRelay::DatedStep HostedRelay::step(const std::optional<ServiceAnswer>& mine,
                                         const std::optional<ServiceAnswer>& theirs) {
    using C = DatedStep::Case;
    if (!mine && !theirs) return {C::ask, {}};
    if (mine && !theirs) return {C::tell, *mine};
    if (!mine) return {C::hear, *theirs};
    if (theirs->at > mine->at) return {C::hear, *theirs};
    if (theirs->at < mine->at) return {C::tell, *mine};
    if (theirs->allowed == mine->allowed) return {C::nothing, {}};
    if (mine->allowed) return {C::hear, *theirs};
    return {C::tell, *mine};
}

HostedRelay::Step HostedRelay::stepFor(std::string_view device, bool on, bool needed, bool canChange,
                                       const std::optional<ServiceAnswer>& theirs, bool dated, coding::Date now,
                                       settings::SettingsStore& store) {
    const auto mine = person(store);
    // The older rule still applies to a device with dated answers when the stored answer is
    // undated and the device reports no dated one.
    const bool datedRule = dated && ((!mine || mine->isDated()) || (theirs && theirs->isDated()));
    if (datedRule) {
        if (!canChange) return Step::nothing();
        // An undated answer from the device counts as none, so a stored answer is told to it, and
        // with none stored the person is asked.
        const auto usable = theirs && theirs->isDated() ? theirs : std::nullopt;
        const auto s = step(mine, usable);
        switch (s.which) {
            // The device already holds this answer, so it is adopted here and nothing is sent
            // back.
            case DatedStep::Case::hear: hear(s.answer, now, store); return Step::nothing();
            case DatedStep::Case::tell: return Step::tell(s.answer.allowed);
            case DatedStep::Case::nothing: return Step::nothing();
            case DatedStep::Case::ask: return Step::ask();
        }
    }
    settings::Value::Dictionary records;
    if (const auto d = store.dictionary(toldKey)) {
        // One value that is not text discards all the records. That is what allows the string()
        // pointer to be dereferenced below without a check.
        bool allText = true;
        for (const auto& [k, v] : *d) allText = allText && v.string() != nullptr;
        if (allText) records = *d;
    }
    std::optional<Told> old;
    if (auto it = records.find(device); it != records.end()) old = toldFromText(*it->second.string());
    const auto [result, told] = step(answer(store), on, needed, canChange, old);
    // The store is written only when the record changes, not on every report.
    if (told != old) {
        if (told) records[std::string(device)] = settings::Value(toldText(*told));
        else records.erase(std::string(device));
        store.set(toldKey, settings::Value(records));
    }
    return result;
}

// One address on the same network is enough not to ask. An invite without addresses does ask, if
// it supports relay or knock.
bool HostedRelay::inviteAsks(const pairing::PairingInvite& invite, Answer answer,
                             const std::function<bool(std::string_view host)>& onSameNetwork) {
    if (answer != Answer::undecided || !(invite.supportsRelay || invite.supportsKnock)) return false;
    for (const auto& address : invite.addresses) {
        // Brackets give the text between them, and a single colon ends the host, so desk:5900
        // gives desk. Several colons without brackets are passed on whole, as in a bare IPv6
        // address.
        std::string_view host = address;
        if (address.starts_with("[") && address.find(']') != std::string::npos) {
            host = std::string_view(address).substr(1, address.find(']') - 1);
        } else if (std::count(address.begin(), address.end(), ':') == 1) {
            host = std::string_view(address).substr(0, address.find(':'));
        }
        if (onSameNetwork(host)) return false;
    }
    return true;
}

}  // namespace qm::mesh
