/*
 * Decides whether the relay service is in use by comparing dates. A ServiceAnswer is an allowance
 * or refusal with its second, and the newer one wins wherever it was given. ServiceChoice adds a
 * dated switch-off for this computer, which holds until a later allowance. The methods change only
 * the value in memory, so a caller must save it afterwards.
 */
#include "kit/mesh/service_choice.h"

#include "platform/settings/settings_store.h"

#include <cmath>
#include <limits>

namespace qm::mesh {

namespace {
constexpr std::uint64_t oneDay = 86400;
}

std::uint64_t unixSecondsOf(coding::Date date) {
    const double seconds = std::floor(date.unixSeconds());
    // Written as a negation so that a NaN date gives 0 as well.
    if (!(seconds > 0)) return 0;
    // As a double this literal rounds to 2 to the power of 64, the first value the cast below
    // could not represent.
    if (seconds >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(seconds);
}

bool ServiceAnswer::beats(const std::optional<ServiceAnswer>& other) const {
    if (!other) return true;
    // Within the same second a refusal beats an allowance, and equal answers do not beat each
    // other.
    if (at == other->at) return !allowed && other->allowed;
    return at > other->at;
}

std::optional<ServiceAnswer> ServiceAnswer::newest(const std::optional<ServiceAnswer>& a,
                                                   const std::optional<ServiceAnswer>& b) {
    if (!a) return b;
    if (!b) return a;
    if (a->at == b->at) return ServiceAnswer{a->allowed && b->allowed, a->at};
    return a->at > b->at ? a : b;
}

ServiceAnswer ServiceAnswer::given(bool allowed, coding::Date now, const std::optional<ServiceAnswer>& known) {
    const std::uint64_t t = unixSecondsOf(now);
    if (!known) return {allowed, t};
    if (known->at == std::numeric_limits<std::uint64_t>::max()) return {allowed, known->at};
    // A new answer is always dated after the known one, even with a slow clock: known at 100 and a
    // clock at 90 give 101.
    return {allowed, std::max(t, known->at + 1)};
}

ServiceAnswer ServiceAnswer::heardAt(coding::Date now) const {
    const std::uint64_t t = unixSecondsOf(now);
    // The first test keeps the unsigned subtraction from wrapping. A date more than a day ahead is
    // pulled back to now, so it cannot outrank later answers for long.
    if (at > t && at - t > oneDay) return {allowed, t};
    return *this;
}

bool ServiceChoice::used() const {
    // With a switch-off at 100, an allowance dated 100 leaves the service off and one dated 101
    // turns it on again.
    if (person) return person->allowed && (!offHere || *offHere < person->at);
    return before && !offHere;
}

void ServiceChoice::answer(bool allowed, coding::Date now) {
    person = ServiceAnswer::given(allowed, now, person);
    offHere.reset();
}

void ServiceChoice::setUsedHere(bool use, coding::Date now) {
    const bool allowed = person ? person->allowed : before;
    const bool isUsed = used();
    // Without an allowance, switching on counts as the owner's answer, and switching off has
    // nothing to change.
    if (!allowed) {
        if (use) {
            offHere.reset();
            person = ServiceAnswer::given(true, now, person);
        }
        return;
    }
    if (use && !isUsed) offHere.reset();
    else if (!use && isUsed) offHere = std::max(unixSecondsOf(now), person ? person->at : std::uint64_t(0));
}

void ServiceChoice::allowAsBefore() {
    if (!person && !offHere) before = true;
}

bool ServiceChoice::hear(const ServiceAnswer& heard, coding::Date now) {
    const ServiceAnswer answer = heard.heardAt(now);
    // The switch-off mark is left alone; used weighs it against the date of the adopted answer.
    if (!answer.isDated() || !answer.beats(person)) return false;
    person = answer;
    return true;
}

ServiceChoice ServiceChoice::load(const settings::SettingsStore& store, std::string_view legacyKey) {
    if (const auto data = store.data(settingKey)) {
        // A stored choice that does not decode falls through to the legacy setting.
        if (auto choice = coding::decode<ServiceChoice>(*data)) return *choice;
    }
    if (const auto legacy = store.value(legacyKey)) {
        // The old setting read as a Boolean, as the platform's defaults read one.
        bool allowed = false;
        if (const auto* b = legacy->boolean()) allowed = *b;
        else if (const auto* i = legacy->integer()) allowed = *i != 0;
        else if (const auto* r = legacy->real()) allowed = *r != 0;
        else if (const auto* s = legacy->string()) allowed = *s == "1" || *s == "true" || *s == "YES" || *s == "yes";
        if (allowed) return ServiceChoice{std::nullopt, std::nullopt, true};
        // An old "off" becomes a mark at second 1, so the choice no longer counts as unasked, yet
        // an allowance dated 2 or later overrides it.
        return ServiceChoice{std::nullopt, 1, false};
    }
    return {};
}

void ServiceChoice::save(settings::SettingsStore& store) const {
    // If encoding fails the setting is removed, and the next load starts from the legacy setting.
    if (auto bytes = coding::encode(*this)) store.set(settingKey, settings::Data(bytes->begin(), bytes->end()));
    else store.remove(settingKey);
}

}  // namespace qm::mesh
