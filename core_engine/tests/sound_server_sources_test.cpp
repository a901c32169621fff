// The native sources against a real sound server: run under
// `script/sound-server run pulseaudio|pipewire -- ctest --preset dev -L sound_server`.
// Without one every test skips.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sound_server_support.hpp"
#include "sources/app_audio.hpp"
#include "sources/microphone.hpp"
#include "sources/system_audio.hpp"

namespace {

using namespace std::chrono_literals;
using core_engine::sources::app_audio::AppAudioConfig;
using core_engine::sources::app_audio::AppAudioSource;
using core_engine::sources::microphone::MicInfo;
using core_engine::sources::microphone::MicrophoneConfig;
using core_engine::sources::microphone::MicrophoneSource;
using core_engine::sources::system_audio::SystemAudioConfig;
using core_engine::sources::system_audio::SystemAudioSource;
using sound_server_test::decibels;
using sound_server_test::RouteCapture;
using sound_server_test::server_kind;
using sound_server_test::tone_amplitude;

constexpr std::size_t FRAMES_PER_SECOND = 48000;

// Base fixture: SetUp skips every test in this file unless server_kind() finds a non-empty
// TESSARO_TEST_SOUND_SERVER, so a plain test run reports skips instead of failures.
class SoundServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server_kind()) {
      GTEST_SKIP() << "TESSARO_TEST_SOUND_SERVER is unset: run under script/sound-server run pulseaudio|pipewire";
    }
  }
};

// ---- Microphone

// Distinct, never-zero values: a match of the first one pins the alignment.
std::vector<float> random_signal(std::size_t count) {
  // A fixed seed makes every run feed the same samples, so a failing run can be repeated exactly.
  std::mt19937 generator(20240611);
  std::uniform_real_distribution<float> magnitude(0.05F, 0.9F);
  std::vector<float> out(count);
  // Each sample takes one draw for its sign and one for its magnitude, so values lie in [0.05,
  // 0.9) or the matching negative range. No sample is ever zero, which keeps the fed block apart
  // from the silent padding around it.
  for (std::size_t i = 0; i < count; ++i) out[i] = (generator() & 1U) != 0 ? magnitude(generator) : -magnitude(generator);
  return out;
}

// The frame at which `fed` appears bit-identically in both channels.
std::optional<std::size_t> find_fed(const std::vector<float>& stereo, const std::vector<float>& fed) {
  // `stereo` is interleaved left/right while `fed` is mono. If the capture holds fewer frames than
  // `fed`, the loop never runs and the result is nullopt.
  const std::size_t frames = stereo.size() / 2;
  for (std::size_t at = 0; at + fed.size() <= frames; ++at) {
    // A cheap rejection on the left channel's first sample comes before the full comparison.
    if (stereo[2 * at] != fed[0]) continue;
    bool same = true;
    for (std::size_t i = 0; i < fed.size() && same; ++i) {
      // Exact float equality: the test requires bit-identical passthrough, duplicated into both
      // channels.
      same = stereo[2 * (at + i)] == fed[i] && stereo[2 * (at + i) + 1] == fed[i];
    }
    if (same) return at;
  }
  return std::nullopt;
}

// Writes the samples to the feed FIFO; the run wrapper's feeder plays them.
std::string write_feed(const std::vector<float>& samples) {
  // The path is empty when TESSARO_TEST_FEED is unset; open then fails and its error text is
  // returned.
  const std::string path = sound_server_test::env_or_empty("TESSARO_TEST_FEED");
  // Non-blocking open: without the feeder reading, fail instead of hanging.
  const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  // The result is an empty string on success and a message otherwise, and the caller compares it
  // with "".
  if (fd < 0) return "open " + path + ": " + std::strerror(errno);
  (void)fcntl(fd, F_SETFL, 0);
  const auto* bytes = reinterpret_cast<const char*>(samples.data());
  std::size_t left = samples.size() * sizeof(float);
  std::string failure;
  // A pipe write can be partial, so the loop advances by what was written. EINTR retries, and any
  // other error stops with its message.
  while (left > 0) {
    const ssize_t written = write(fd, bytes, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      failure = std::string("write: ") + std::strerror(errno);
      break;
    }
    bytes += written;
    left -= static_cast<std::size_t>(written);
  }
  close(fd);
  return failure;
}

// `name` is the test-name suffix of the instance, and `vpio` chooses voice processing over opening
// the feed device by id.
struct MicCase {
  const char* name;
  bool vpio;
};

class MicrophoneOnServer : public SoundServerTest, public ::testing::WithParamInterface<MicCase> {};

TEST_P(MicrophoneOnServer, ReturnsTheFedSamplesExactly) {
  const auto mics = MicrophoneSource::list_mics();
  ASSERT_TRUE(mics.ok()) << mics.error().message();
  const auto feed = std::find_if(mics.value().begin(), mics.value().end(),
                                 [](const MicInfo& mic) { return mic.name == "Tessaro Feed"; });
  ASSERT_NE(feed, mics.value().end()) << "list_mics does not name Tessaro Feed";
  // The wrapper's feed must be the server default, and exactly one microphone may carry the
  // default mark.
  EXPECT_TRUE(feed->is_default);
  EXPECT_EQ(std::count_if(mics.value().begin(), mics.value().end(), [](const MicInfo& mic) { return mic.is_default; }),
            1);

  MicrophoneConfig config;
  config.vpio_enabled = GetParam().vpio;
  // With voice processing the device id stays unset, so the source takes the default input, which
  // the checks above require to be the feed.
  if (!GetParam().vpio) config.device_id = feed->id;
  // RouteCapture gathers the source's stereo interleaved output. take_pipeline hands its pipeline
  // to the source being created.
  RouteCapture capture;
  auto source = MicrophoneSource::create(capture.take_pipeline(), config);
  ASSERT_TRUE(source.ok()) << source.error().message();
  // Only a 48 kHz mono source makes the conversion a plain duplication.
  ASSERT_EQ(source.value().input_format(),
            (core_engine::format::AudioFormat{48000, 1, core_engine::format::SampleFormat::F32}));
  // After start, the test waits for 4800 frames (9600 samples, 100 ms) before feeding, since
  // nothing plays until recording has begun.
  ASSERT_TRUE(source.value().start().ok());
  // The feed plays only while something records from it.
  ASSERT_TRUE(capture.wait_for([](const std::vector<float>& s) { return s.size() >= 2 * 4800; }, 10s))
      << "no audio within 10 s";

  const std::vector<float> fed = random_signal(FRAMES_PER_SECOND / 2);
  // Silence around it: PipeWire's pipe source holds back a partial cycle.
  std::vector<float> padded(FRAMES_PER_SECOND / 10, 0.0F);
  // The layout is 4800 frames of silence, then 24000 fed samples, then 24000 frames of silence:
  // 52800 floats, or 211200 bytes, for the FIFO.
  padded.insert(padded.end(), fed.begin(), fed.end());
  padded.resize(padded.size() + FRAMES_PER_SECOND / 2, 0.0F);
  std::string feed_failure;
  // The blocking write lasts as long as the feeder takes to play it, so it runs on its own thread
  // while this one polls the capture.
  std::thread feeder([&] { feed_failure = write_feed(padded); });
  // Each poll searches the whole accumulated capture, so the match may begin at any frame after
  // start.
  const bool found =
      capture.wait_for([&](const std::vector<float>& s) { return find_fed(s, fed).has_value(); }, 10s);
  // The join must come before feed_failure is read, because the thread writes it.
  feeder.join();
  EXPECT_TRUE(source.value().stop().ok());
  // This is asserted only after stop, so the source is stopped even when writing failed.
  ASSERT_EQ(feed_failure, "");

  // This final poll drains what arrived since the last wait, so `captured` holds everything up to
  // stop.
  const std::vector<float>& captured = capture.poll();
  std::size_t unequal = 0;
  // Every frame must have equal channels, silence included, because mono-to-stereo conversion only
  // duplicates.
  for (std::size_t f = 0; f < captured.size() / 2; ++f) unequal += captured[2 * f] != captured[2 * f + 1] ? 1 : 0;
  EXPECT_EQ(unequal, 0U) << "frames whose channels differ";
  // These diagnostics find the first non-zero frame and count how many fed samples match from
  // there. The count tells a shifted or altered signal from one that never arrived.
  if (!found) {
    const auto onset = std::find_if(captured.begin(), captured.end(), [](float v) { return v != 0.0F; });
    // Dividing the sample index by two gives the frame. If every sample is zero, `onset` is the
    // end, `first` equals the frame count, and the loop below does not run.
    const std::size_t first = static_cast<std::size_t>(onset - captured.begin()) / 2;
    std::size_t first_mismatch = 0;
    while (first_mismatch < fed.size() && first + first_mismatch < captured.size() / 2 &&
           captured[2 * (first + first_mismatch)] == fed[first_mismatch]) {
      ++first_mismatch;
    }
    FAIL() << "the fed samples are not in the capture (" << captured.size() / 2 << " frames; first non-zero frame "
           << first << ", matching the fed signal for " << first_mismatch << " of " << fed.size() << " samples)";
  }
  // This is reached only when the fed block was found, since FAIL returns, so dereferencing
  // find_fed's result is covered.
  std::printf("[ %s ] fed samples found bit-identical at frame %zu of %zu\n", server_kind()->c_str(),
              *find_fed(captured, fed), captured.size() / 2);
}

// The lambda names each instance after MicCase::name, giving the suffixes VoiceProcessing and
// Device.
INSTANTIATE_TEST_SUITE_P(Modes, MicrophoneOnServer,
                         ::testing::Values(MicCase{"VoiceProcessing", true}, MicCase{"Device", false}),
                         [](const ::testing::TestParamInfo<MicCase>& param) { return std::string(param.param.name); });

// ---- Application and system audio

struct Tone {
  // This string serves as both the tone's file name and the player's client name, and both_listed
  // matches on it.
  const char* name;
  double frequency;
  float amplitude;
};
// Both at whole cycles per 100 ms, so neither leaks into the other's bin.
constexpr Tone TONES[] = {{"tessaro-tone-440", 440.0, 0.5F}, {"tessaro-tone-1000", 1000.0, 0.25F}};

// Plays both tones as separate pacat clients for each test. Player i belongs to TONES[i], an index
// pairing that pid() and both_listed() rely on.
class PlayersTest : public SoundServerTest {
 protected:
  void SetUp() override {
    SoundServerTest::SetUp();
    // GTEST_SKIP in the base SetUp returns only from that function, so this check stops the
    // derived setup too.
    if (IsSkipped()) return;
    for (const Tone& tone : TONES) {
      // Eight seconds of each tone outlasts every wait in the tests below.
      const std::string file = dir_.write(tone.name, sound_server_test::sine(tone.frequency, tone.amplitude, 8.0));
      players_.push_back(std::make_unique<sound_server_test::Player>(file, tone.name));
      // pid stays 0 when posix_spawnp fails.
      ASSERT_GT(players_.back()->pid(), 0) << "cannot start pacat";
    }
    // Listed once they are the server's clients.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Polls every 20 ms until each player appears with both its pid and its client name.
    while (!both_listed()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the players were not listed within 10 s";
      std::this_thread::sleep_for(20ms);
    }
  }
  // Players end here also when a test failed.
  void TearDown() override { players_.clear(); }

  // Narrowed to uint32 to compare with the listed application pids and to fill AppAudioConfig.
  std::uint32_t pid(std::size_t player) const { return static_cast<std::uint32_t>(players_[player]->pid()); }

  bool both_listed() const {
    const auto listed = AppAudioSource::list_applications();
    // A listing error counts as "not yet listed", so the setup loop keeps retrying until its
    // deadline.
    if (!listed.ok()) return false;
    for (std::size_t i = 0; i < players_.size(); ++i) {
      const bool found = std::any_of(listed.value().begin(), listed.value().end(), [&](const auto& application) {
        return application.pid == pid(i) && application.name == TONES[i].name;
      });
      if (!found) return false;
    }
    return true;
  }

  // One second of the capture, starting 300 ms after its audio began: the
  // monitors' start-up is behind it.
  static std::optional<std::vector<float>> steady_second(RouteCapture& capture) {
    // The predicate rewrites `start` on every poll, so after success it holds the value computed
    // for the final capture.
    std::size_t start = 0;
    const bool enough = capture.wait_for(
        [&](const std::vector<float>& s) {
          // The onset is the first sample, in either channel, whose magnitude exceeds 1e-3.
          const auto onset = std::find_if(s.begin(), s.end(), [](float v) { return std::abs(v) > 1e-3F; });
          if (onset == s.end()) return false;
          // Example: an onset at sample 1000 is frame 500, so start is 500 + 14400 = 14900, and
          // the wait ends once 62900 frames have arrived.
          start = static_cast<std::size_t>(onset - s.begin()) / 2 + FRAMES_PER_SECOND * 3 / 10;
          return s.size() / 2 >= start + FRAMES_PER_SECOND;
        },
        10s);
    if (!enough) return std::nullopt;
    // samples() is the vector that wait_for just checked, so the 2 * FRAMES_PER_SECOND floats from
    // `start` are in range.
    const auto from = capture.samples().begin() + static_cast<std::ptrdiff_t>(2 * start);
    return std::vector<float>(from, from + static_cast<std::ptrdiff_t>(2 * FRAMES_PER_SECOND));
  }

  // Each tone's level in each channel, in dB of full scale.
  static std::vector<std::array<double, 2>> levels(const std::vector<float>& window) {
    // Holds one entry per TONES element, in the same order, each with its left and right levels.
    std::vector<std::array<double, 2>> out;
    for (const Tone& tone : TONES) {
      out.push_back({decibels(tone_amplitude(window, 2, 0, tone.frequency)),
                     decibels(tone_amplitude(window, 2, 1, tone.frequency))});
    }
    return out;
  }
  // The expected level of a played tone: 0.5 is about -6.02 dBFS and 0.25 about -12.04 dBFS.
  static double played(std::size_t tone) { return decibels(TONES[tone].amplitude); }

  static void print(const char* what, const std::vector<std::array<double, 2>>& measured) {
    std::printf("[ %s ] %s:", server_kind()->c_str(), what);
    for (std::size_t i = 0; i < measured.size(); ++i) {
      std::printf(" %.0f Hz %.3f/%.3f dBFS (played %.3f);", TONES[i].frequency, measured[i][0], measured[i][1],
                  played(i));
    }
    std::printf(" left/right\n");
  }

 private:
  // dir_ is declared before players_, so players_ is destroyed first and the players end before
  // their files are unlinked.
  sound_server_test::TempDir dir_;
  std::vector<std::unique_ptr<sound_server_test::Player>> players_;
};

TEST_F(PlayersTest, ApplicationAudioHoldsOnlyTheChosenPlayer) {
  RouteCapture capture;
  // Only the 440 Hz player's pid is selected; the second config field is left unset.
  auto source = AppAudioSource::create(capture.take_pipeline(), AppAudioConfig{{pid(0)}, std::nullopt});
  ASSERT_TRUE(source.ok()) << source.error().message();
  ASSERT_TRUE(source.value().start().ok());
  const std::optional<std::vector<float>> window = steady_second(capture);
  // Stopping comes before the window assertion, so the source is stopped even when no audio
  // arrived.
  EXPECT_TRUE(source.value().stop().ok());
  ASSERT_TRUE(window) << "no steady second of audio within 10 s (" << capture.frames() << " frames)";

  const auto measured = levels(*window);
  print("application audio of the 440 Hz player", measured);
  for (std::size_t channel = 0; channel < 2; ++channel) {
    // The chosen tone must be within 1 dB of its played level on both channels, and the other
    // player's tone at least 90 dB below it.
    EXPECT_NEAR(measured[0][channel], played(0), 1.0) << "channel " << channel;
    EXPECT_GE(measured[0][channel] - measured[1][channel], 90.0) << "channel " << channel;
  }
}

TEST_F(PlayersTest, SystemAudioHoldsEveryPlayer) {
  const auto displays = SystemAudioSource::list_displays();
  ASSERT_TRUE(displays.ok()) << displays.error().message();
  ASSERT_FALSE(displays.value().empty());
  RouteCapture capture;
  // Without a display id the source is expected to take the first listed display, which the next
  // check compares.
  auto source = SystemAudioSource::create(capture.take_pipeline(), SystemAudioConfig{std::nullopt});
  ASSERT_TRUE(source.ok()) << source.error().message();
  EXPECT_EQ(source.value().display_id(), displays.value().front().id);
  ASSERT_TRUE(source.value().start().ok());
  const std::optional<std::vector<float>> window = steady_second(capture);
  EXPECT_TRUE(source.value().stop().ok());
  ASSERT_TRUE(window) << "no steady second of audio within 10 s (" << capture.frames() << " frames)";

  const auto measured = levels(*window);
  print("system audio", measured);
  for (std::size_t tone = 0; tone < measured.size(); ++tone) {
    for (std::size_t channel = 0; channel < 2; ++channel) {
      // Every tone on every channel must be within 1.5 dB of its played level: the system mix
      // carries each player through unchanged.
      EXPECT_NEAR(measured[tone][channel], played(tone), 1.5) << TONES[tone].frequency << " Hz, channel " << channel;
    }
  }
}

// ---- No server

// Runs in a fresh process (a threadsafe death test re-executes the binary),
// so that nothing has connected before PULSE_SERVER changes. Returns the
// number of failures, each described on standard error.
int failures_without_server() {
  // The socket lies under a directory that does not exist, so every connection fails. The 1
  // overwrites any value the wrapper set.
  setenv("PULSE_SERVER", "unix:/nonexistent/tessaro-no-server/native", 1);
  int failures = 0;
  const auto expect_no_server = [&](const char* what, const std::optional<std::string>& error) {
    // A case passes only when creation failed with a message containing "no sound server". A
    // successful create is reported as "created".
    if (error && error->find("no sound server") != std::string::npos) return;
    std::fprintf(stderr, "%s: %s\n", what, error ? error->c_str() : "created");
    ++failures;
  };
  for (const bool vpio : {true, false}) {
    RouteCapture capture;
    MicrophoneConfig config;
    config.vpio_enabled = vpio;
    // Device 0 exercises the explicit-device path rather than the default input.
    if (!vpio) config.device_id = 0;
    auto source = MicrophoneSource::create(capture.take_pipeline(), config);
    expect_no_server(vpio ? "microphone, voice processing" : "microphone, device 0",
                     source.ok() ? std::nullopt : std::optional(source.error().message()));
  }
  {
    RouteCapture capture;
    auto source = SystemAudioSource::create(capture.take_pipeline(), SystemAudioConfig{});
    expect_no_server("system audio", source.ok() ? std::nullopt : std::optional(source.error().message()));
  }
  {
    RouteCapture capture;
    // The source targets this process's own pid.
    auto source = AppAudioSource::create(capture.take_pipeline(),
                                         AppAudioConfig{{static_cast<std::uint32_t>(getpid())}, std::nullopt});
    expect_no_server("application audio", source.ok() ? std::nullopt : std::optional(source.error().message()));
  }
  const auto mics = MicrophoneSource::list_mics();
  // Without a server the listing must succeed and be empty; an error, or any microphone at all,
  // counts as a failure.
  if (!mics.ok() || !mics.value().empty()) {
    std::fprintf(stderr, "list_mics: %s\n",
                 mics.ok() ? (std::to_string(mics.value().size()) + " microphones").c_str()
                           : mics.error().message().c_str());
    ++failures;
  }
  return failures;
}

using NoSoundServerDeathTest = SoundServerTest;

// Inherits SoundServerTest, so it too skips when no server is configured, even though it runs
// without reaching one.
TEST_F(NoSoundServerDeathTest, EverySourceFailsAndNoMicrophoneIsListed) {
  // The threadsafe style re-executes the binary to run only this test, so the child starts before
  // any connection is made.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // _Exit skips atexit handlers and static destructors. Its code is the failure count, so any
  // failure fails the test. The empty pattern accepts whatever was written to standard error.
  EXPECT_EXIT(std::_Exit(failures_without_server()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
