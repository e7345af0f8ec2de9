// The computer's sound through the host driver and the scripted phone: a PulseAudio server of the
// test's own with a null sink as the default output, a 1 kHz tone from sox, and the audio records
// the phone receives (their AAC wrapped in ADTS and decoded by ffmpeg). Without a sound server the
// phone hears nothing, is told no format, and its video goes on.
#include "tests/host/server/sessions/host_e2e_fixture.h"
#include "tests/support/sound_server.h"

#include <cmath>
#include <complex>

namespace qm::test {
namespace {

// The strongest frequency of `samples` (a power of two of them) at `rate`, in Hz.
double peakFrequency(std::vector<float> samples, double rate) {
    const std::size_t n = samples.size();
    std::vector<std::complex<double>> a(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double window = 0.5 - 0.5 * std::cos(2 * M_PI * double(i) / double(n - 1));
        a[i] = samples[i] * window;
    }
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    for (std::size_t length = 2; length <= n; length <<= 1) {
        const auto step = std::polar(1.0, -2 * M_PI / double(length));
        for (std::size_t i = 0; i < n; i += length) {
            std::complex<double> w(1);
            for (std::size_t k = 0; k < length / 2; ++k, w *= step) {
                const auto u = a[i + k], v = a[i + k + length / 2] * w;
                a[i + k] = u + v;
                a[i + k + length / 2] = u - v;
            }
        }
    }
    std::size_t best = 1;
    for (std::size_t k = 1; k < n / 2; ++k)
        if (std::abs(a[k]) > std::abs(a[best])) best = k;
    return double(best) * rate / double(n);
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

class SoundEndToEnd : public HostEndToEnd {
protected:
    // The screen, the driver (with the sound server, or an address where none answers) and a
    // paired phone that may see and hear (or only hear); false with a reason when something is
    // missing.
    bool start(bool withSoundServer, const std::string& permissions = "screen,audio") {
        for (const char* program : {"ffmpeg", "sox"}) {
            if (!find_program(program)) {
                skipReason = std::string(program) + " is not installed";
                return false;
            }
        }
        if (withSoundServer) {
            sound = std::make_unique<SoundServer>();
            if (!sound->unavailable.empty()) {
                skipReason = sound->unavailable;
                return false;
            }
        }
        display = openScreen("1280x720x24", {"Xvfb", "openbox"}, skipReason);
        if (!display) return false;
        net->extraEnvironment = {"PULSE_SERVER=" + (sound ? sound->address() : "unix:" + seeds.file("no-sound-server"))};
        driver = startDriver();
        phone = std::make_unique<Phone>(net->lan);
        id = pair(*driver, *phone, makeSeed(seeds, "pocket", 9), "Pocket", permissions);
        if (id.empty()) return false;
        if (permissions.find("screen") == std::string::npos) return true;
        auto status = phone->await("received", "captureStatus");
        while (status && (*status)["message"]["captureStatus"]["_0"] != "ready")
            status = phone->await("received", "captureStatus");
        return status.has_value();
    }

    void send(const json& message) { phone->command({{"op", "send"}, {"message", message}}); }

    std::string skipReason;
    std::unique_ptr<SoundServer> sound;
    std::unique_ptr<HostDisplay> display;
    std::unique_ptr<LineProcess> driver;
    std::unique_ptr<Phone> phone;
    std::string id;
};

TEST_F(SoundEndToEnd, APhoneThatAsksHearsTheTonePlayingOnTheComputer) {
    if (!start(true)) GTEST_SKIP() << skipReason;
    auto tone = sound->play(5, 1000);
    const auto recording = seeds.file("sound.aac");
    phone->command({{"op", "recordAudio"}, {"path", recording}});
    send({{"setAudio", {{"enabled", true}}}});

    auto format = phone->await("received", "audioFormat");
    ASSERT_TRUE(format) << phone->transcript();
    EXPECT_EQ((*format)["message"]["audioFormat"]["sampleRate"], 48000.0);
    EXPECT_EQ((*format)["message"]["audioFormat"]["channels"], 2);

    // About three seconds of records (AAC-LC frames of 1024 samples: ~47 a second), in order.
    std::uint64_t last = 0;
    for (int i = 0; i < 140; ++i) {
        auto record = phone->await("audio", "", 10s);
        ASSERT_TRUE(record) << "after " << i << " records\n" << driver->transcriptText();
        ASSERT_FALSE(record->value("unreadable", false));
        const auto pts = (*record)["pts"].get<std::uint64_t>();
        EXPECT_GE(pts, last);
        last = pts;
    }
    // The sound server's recording, and the video went on beside it.
    EXPECT_TRUE(driver->waitForText("sound: recorded", 10s)) << driver->transcriptText();
    send({{"requestKeyframe", json::object()}});
    EXPECT_TRUE(phone->await("video", "", 10s));

    // The recording decodes to the tone: the spectrum's peak lies within 10 Hz of 1 kHz.
    const auto samples = seeds.file("sound.f32");
    auto decoded = run({"ffmpeg", "-v", "error", "-y", "-f", "aac", "-i", recording, "-ac", "1", "-f", "f32le", samples});
    ASSERT_EQ(decoded.exit_status, 0) << decoded.output;
    const auto bytes = readAll(samples);
    std::vector<float> pcm(bytes.size() / sizeof(float));
    std::memcpy(pcm.data(), bytes.data(), pcm.size() * sizeof(float));
    ASSERT_GE(pcm.size(), 65'536u);
    // The loudest stretch of 32,768 samples (the tone may start after the first records).
    std::size_t best = 0;
    double loudest = -1;
    for (std::size_t at = 0; at + 32'768 <= pcm.size(); at += 4'096) {
        double energy = 0;
        for (std::size_t i = at; i < at + 32'768; ++i) energy += double(pcm[i]) * pcm[i];
        if (energy > loudest) {
            loudest = energy;
            best = at;
        }
    }
    ASSERT_GT(loudest, 1.0);
    const double peak = peakFrequency({pcm.begin() + long(best), pcm.begin() + long(best) + 32'768}, 48'000);
    EXPECT_NEAR(peak, 1000.0, 10.0);

    // Turned off: the recording stops and no more records come.
    send({{"setAudio", {{"enabled", false}}}});
    EXPECT_TRUE(driver->waitForText("sound: no longer recorded", 10s)) << driver->transcriptText();
    std::this_thread::sleep_for(300ms);
    phone->command({{"op", "send"}, {"message", {{"ping", {{"_0", 11}}}}}});
    ASSERT_TRUE(phone->await("received", "pong"));
    EXPECT_FALSE(phone->await("audio", "", 1500ms));
}

// A device that may hear but not see: the sound comes, and the screen is never captured for it.
TEST_F(SoundEndToEnd, APhoneThatMayOnlyListenHearsWithoutAScreenCapture) {
    if (!start(true, "audio")) GTEST_SKIP() << skipReason;
    auto tone = sound->play(3, 1000);
    send({{"setAudio", {{"enabled", true}}}});
    ASSERT_TRUE(phone->await("received", "audioFormat")) << phone->transcript();
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(phone->await("audio", "", 10s)) << driver->transcriptText();
    EXPECT_TRUE(driver->waitForText("sound: recorded", 10s)) << driver->transcriptText();
    EXPECT_EQ(driver->transcriptText().find("capture display("), std::string::npos) << driver->transcriptText();
}

TEST_F(SoundEndToEnd, WithoutASoundServerNothingIsAnnouncedAndTheVideoGoesOn) {
    if (!start(false)) GTEST_SKIP() << skipReason;
    send({{"setAudio", {{"enabled", true}}}});
    send({{"setAudio", {{"enabled", true}}}});
    send({{"ping", {{"_0", 5}}}});
    ASSERT_TRUE(phone->await("received", "pong")) << phone->transcript();
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(phone->transcript().find("audioFormat"), std::string::npos) << phone->transcript();
    EXPECT_TRUE(driver->waitForText("sound: not shared: no sound server", 5s)) << driver->transcriptText();
    EXPECT_EQ(occurrences(driver->transcriptText(), "sound: not shared"), 1u) << driver->transcriptText();
    EXPECT_EQ(phone->transcript().find("\"event\":\"audio\""), std::string::npos);
    send({{"requestKeyframe", json::object()}});
    EXPECT_TRUE(phone->await("video", "", 10s)) << phone->transcript();
}

}  // namespace
}  // namespace qm::test
