// A person's consent to the hosted relay service, kept in a settings store the caller names: one
// answer (undecided, allowed, refused) with the date it was given, shared with the person's other
// devices so that the newest answer counts, the rules for what to do when another device reports
// its own relay state, and the texts that explain the service. A namespace of functions; the
// store is thread-safe, listeners are called on the calling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kit/coding/date.h"
#include "kit/wire/mesh_types.h"

namespace qm::settings {
class SettingsStore;
}
namespace qm::pairing {
struct PairingInvite;
}

namespace qm::mesh {

struct HostedRelay {
    enum class Answer { undecided, allowed, refused };
    enum class Told { asked, mine, seen, undoing };

    struct Step {
        enum class Case { tell, nothing, ask };
        Case which = Case::nothing;
        bool on = false;  // tell only
        static Step tell(bool on) { return {Case::tell, on}; }
        static Step nothing() { return {Case::nothing, false}; }
        static Step ask() { return {Case::ask, false}; }
        friend bool operator==(const Step&, const Step&) = default;
    };
    struct DatedStep {
        enum class Case { hear, tell, nothing, ask };
        Case which = Case::nothing;
        ServiceAnswer answer;  // hear and tell only
        friend bool operator==(const DatedStep&, const DatedStep&) = default;
    };

    static constexpr std::string_view answerKey = "hostedRelayAnswer";
    static constexpr std::string_view answeredAtKey = "hostedRelayAnsweredAt";
    static constexpr std::string_view toldKey = "hostedRelayTold";
    static constexpr std::string_view changedNotification = "app.quillmere.hostedRelay.changed";
    static constexpr int lastResortDelaySeconds = 5;
    static constexpr std::string_view explanation =
        "Quillmere\u2019s relay is a service Quillmere runs. While it\u2019s allowed, your computers stay connected to "
        "it so your devices can find them from other networks, and a connection goes through it when no direct one "
        "works within a few seconds. What passes is sealed, so the relay can\u2019t read it. It does see your "
        "devices\u2019 internet addresses and when they connect.";
    static constexpr std::string_view oneAnswer =
        "Your answer is for all your devices: each hears it from the others, and the newest one counts.";

    static std::string_view answerText(Answer answer);
    static std::optional<Told> toldFromText(std::string_view text);
    static std::string_view toldText(Told told);

    static Answer answer(const settings::SettingsStore& store);
    static bool isAllowed(const settings::SettingsStore& store) { return answer(store) == Answer::allowed; }
    static std::optional<ServiceAnswer> person(const settings::SettingsStore& store);
    static void set(Answer answer, coding::Date now, settings::SettingsStore& store);
    static void notNow(settings::SettingsStore& store);
    // Adopts a dated answer another device reports when it beats the stored one. An answer
    // dated more than a day ahead of `now` counts as given now.
    static bool hear(const ServiceAnswer& answer, coding::Date now, settings::SettingsStore& store);
    static std::optional<std::uint64_t> dateToTell(bool flag, const settings::SettingsStore& store);
    // Copies the stored answer into the mesh configuration at `meshFile` ("mesh.json" in the
    // app-group folder), which the tunnel follows; true when the file is (now) in step with the
    // answer. Every set, notNow and adopting hear on the standard settings store does it.
    static bool tellTunnel(const settings::SettingsStore& store,
                           const std::optional<std::string>& meshFile = MeshConfig::fileLocation());

    // The rule for devices without dated answers: the step and the new record (none: remove it).
    static std::pair<Step, std::optional<Told>> step(Answer answer, bool on, bool needed, bool canChange,
                                                     std::optional<Told> told);
    static DatedStep step(const std::optional<ServiceAnswer>& mine, const std::optional<ServiceAnswer>& theirs);
    static Step stepFor(std::string_view device, bool on, bool needed, bool canChange,
                        const std::optional<ServiceAnswer>& theirs, bool dated, coding::Date now,
                        settings::SettingsStore& store);
    static bool inviteAsks(const pairing::PairingInvite& invite, Answer answer,
                           const std::function<bool(std::string_view host)>& onSameNetwork);

    // Called after every set, notNow and adopting hear (in place of the change notification).
    // Before the listener hears, an answer on the standard store has reached the tunnel.
    static void setChangedListener(std::function<void()> listener);
};

}  // namespace qm::mesh
