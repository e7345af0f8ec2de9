/*
 * Puts an adjustable user-space filter in the path between two namespaces and steers it with text
 * commands. A packet from a crosses its veth, bridge ba and tap ta into the hub, then wirefilter,
 * tap tb, bridge bb and the veth of b; replies take the same way back. The constructor makes the
 * interfaces, then the hub, then the filter, as each attaches to the one before, and stops at the
 * first failure with problem_ set and ok_ false. The later calls talk to the running filter, so
 * they need ok(). The namespace a is kept by reference and must outlive the link.
 */
#include "tests/support/shaped_link.h"

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace qm::test {

using namespace std::chrono_literals;

// Capacities are stored in bytes, so the bits are divided by eight: 50'000'000 / 8 is 6'250'000
// bytes per second.
LinkProfile home_wifi() { return {"home Wi-Fi", 2, 0, 0.1, 0, 50'000'000 / 8}; }
LinkProfile mobile() { return {"mobile", 30, 5, 1, 0, 10'000'000 / 8}; }
LinkProfile poor_mobile() { return {"poor mobile", 75, 15, 3, 3, 3'000'000 / 8}; }

std::string shaped_link_unavailable_reason() {
    if (auto reason = namespaces_unavailable_reason(); !reason.empty()) return reason;
    for (const char* program : {"vde_switch", "wirefilter", "socat", "ping"})
        if (!find_program(program)) return std::string("needs ") + program + ", which is not installed";
    return {};
}

namespace {

// The delay as wirefilter takes it, base plus variation: 30 and 5 give "30+5", while 2 without
// jitter gives "2".
std::string delay_text(const LinkProfile& profile) {
    std::string text = std::to_string(profile.delay_ms);
    if (profile.jitter_ms > 0) text += "+" + std::to_string(profile.jitter_ms);
    return text;
}

// A stream drops trailing zeros, so 0.1 becomes "0.1" and 100.0 becomes "100", where
// std::to_string would write six decimals.
std::string number(double value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

}  // namespace

ShapedLink::ShapedLink(const NetNamespace& a, const std::string& a_cidr, const NetNamespace& b,
                       const std::string& b_cidr, const LinkProfile& profile)
    : a_(a), middle_(std::make_unique<NetNamespace>("s")), profile_(profile) {
    if (!a.ok() || !b.ok() || !middle_->ok() || state_.path().empty()) {
        problem_ = "a namespace or the state folder could not be made";
        return;
    }
    const std::string m = middle_->name();
    // These ends lie in namespaces the caller owns, where other links may exist, so their names
    // must be unique. The bridges and taps have fixed names because the middle namespace belongs
    // to this link alone.
    const auto a_end = unique_name("sa"), a_peer = unique_name("sA"), b_end = unique_name("sb"),
               b_peer = unique_name("sB");
    // Each entry is a namespace and the ip commands to run in it. The veth pairs come first, since
    // the later entries attach, address and raise their ends.
    const std::vector<std::pair<std::string, std::vector<std::string>>> steps = {
        {"",
         {"link add " + a_end + " netns " + a.name() + " type veth peer name " + a_peer + " netns " + m,
          "link add " + b_end + " netns " + b.name() + " type veth peer name " + b_peer + " netns " + m}},
        {m,
         {"link add ba type bridge", "link add bb type bridge", "tuntap add ta mode tap", "tuntap add tb mode tap",
          "link set " + a_peer + " master ba", "link set ta master ba", "link set " + b_peer + " master bb",
          "link set tb master bb", "link set " + a_peer + " up", "link set " + b_peer + " up", "link set ba up",
          "link set bb up", "link set ta up", "link set tb up"}},
        {a.name(), {"addr add " + a_cidr + " dev " + a_end, "link set " + a_end + " up"}},
        {b.name(), {"addr add " + b_cidr + " dev " + b_end, "link set " + b_end + " up"}},
    };
    for (const auto& [where, lines] : steps) {
        const auto result = ip_batch(lines, where);
        if (result.exit_status != 0) {
            problem_ = "ip: " + result.output;
            return;
        }
    }
    // The hub on one tap; the filter between the hub and the other tap. wirefilter wants a standard
    // input that stays open (`sleep infinity |`); run through dpipe it damages packets.
    const auto sw = state_.file("switch"), mgmt = state_.file("filter.mgmt");
    // Both run ahead of a busy machine's other work (nice -15), so the link keeps its own delay and
    // capacity while the tests beside it load the processors.
    const auto hub = middle_->run({"nice", "-n", "-15", "vde_switch", "--daemon", "--hub", "--tap", "ta", "--sock", sw});
    if (hub.exit_status != 0) {
        problem_ = "vde_switch: " + hub.output;
        return;
    }
    // The mobile profile gives " -d 30+5 -l 1 -b 1250000 -c 250000"; a value of zero leaves its
    // option out.
    std::string shaping = " -d " + delay_text(profile);
    if (profile.loss_percent > 0) shaping += " -l " + number(profile.loss_percent);
    if (profile.loss_burst > 0) shaping += " -L " + std::to_string(profile.loss_burst);
    // A fifth of a second's bytes is the 200 ms. Below 320'000 bytes per second the floor of
    // 64'000 takes over, so a slow link still has room for some full packets.
    if (profile.bytes_per_second > 0) {
        // A queue of about 200 ms at the link's capacity, as a mobile network's buffers hold.
        shaping += " -b " + std::to_string(profile.bytes_per_second) + " -c " +
                   std::to_string(std::max<long>(profile.bytes_per_second / 5, 64'000));
    }
    // Waits up to a second for the hub's control socket, which the filter connects to. Running out
    // of time is not reported here; the check of the filter's own socket below decides.
    for (int attempt = 0; attempt < 50 && !std::filesystem::exists(sw + "/ctl"); ++attempt) std::this_thread::sleep_for(20ms);
    // The hub is the filter's left side and tap tb its right, so left to right means toward b.
    filter_ = middle_->spawn({"sh", "-c", "sleep infinity | exec nice -n -15 wirefilter -v '" + sw + ":tap://tb'" + shaping + " -M '" +
                                              mgmt + "'"},
                             state_.file("filter.log"));
    // The management socket is the sign that the filter is up, waited for up to 2 s.
    for (int attempt = 0; attempt < 100 && !std::filesystem::exists(mgmt); ++attempt) std::this_thread::sleep_for(20ms);
    if (!std::filesystem::exists(mgmt)) {
        problem_ = "wirefilter did not start: " + filter_.log();
        return;
    }
    ok_ = true;
}

ShapedLink::~ShapedLink() {
    filter_.stop(500ms);
    middle_.reset();  // ends the hub with its namespace
}

// The line is placed between single quotes for the shell, so it must not contain one. The socket
// is a file, so it can be reached from outside the middle namespace. The status is socat's, the
// last program in the pipe: true means that the exchange ran, not that wirefilter accepted the
// command.
bool ShapedLink::command(const std::string& line) {
    const auto result =
        shell("printf '%s\\n' '" + line + "' | socat -t 1 - UNIX-CONNECT:'" + state_.file("filter.mgmt") + "'", 5s);
    return result.exit_status == 0;
}

// Ending a blackout restores the profile's own loss: for the mobile profile, "loss 100" is
// followed by "loss 1".
bool ShapedLink::blackout(bool on) {
    return command("loss " + number(on ? 100.0 : profile_.loss_percent));
}

// profile_ changes before the command is sent, so profile() shows the requested capacity even when
// this returns false. The queue limit set at the start stays as it was.
bool ShapedLink::set_capacity(long bytes_per_second) {
    profile_.bytes_per_second = bytes_per_second;
    return command("bandwidth " + std::to_string(bytes_per_second));
}

// Reads the sizes out of the filter's status text: "Queue size: L->R 12 R->L 0" gives {12, 0}. A
// failed exchange or a text without that line gives {-1, -1}.
std::pair<int, int> ShapedLink::queued_packets() {
    const auto result =
        shell("printf 'showinfo\\n' | socat -t 1 - UNIX-CONNECT:'" + state_.file("filter.mgmt") + "'", 5s);
    static const std::regex sizes(R"(Queue size:\s+L->R (-?[0-9]+)\s+R->L (-?[0-9]+))");
    std::smatch match;
    if (result.exit_status != 0 || !std::regex_search(result.output, match, sizes)) return {-1, -1};
    return {std::atoi(match[1].str().c_str()), std::atoi(match[2].str().c_str())};
}

// Sends seven pings 50 ms apart and uses the times of those answered; a lost one prints no time,
// so partial loss still gives a result.
double ShapedLink::round_trip_ms(const std::string& b_address) const {
    const auto result = a_.run({"ping", "-c", "7", "-i", "0.05", "-W", "1", b_address}, 15s);
    std::vector<double> times;
    static const std::regex time_of(R"(time=([0-9.]+) ms)");
    for (std::sregex_iterator it(result.output.begin(), result.output.end(), time_of), end; it != end; ++it)
        times.push_back(std::atof((*it)[1].str().c_str()));
    if (times.empty()) return -1;
    std::sort(times.begin(), times.end());
    // The middle of the sorted times, which one late answer barely moves: 58, 61 and 140 give 61.
    // With an even count it is the upper of the two middle values.
    return times[times.size() / 2];
}

}  // namespace qm::test
