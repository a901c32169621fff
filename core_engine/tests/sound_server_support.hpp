// Helpers for the native sources' tests against a private sound server that
// script/sound-server starts (see its docstring for the environment).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <numbers>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "native_test_support.hpp"

extern char** environ;

namespace sound_server_test {

inline constexpr double RATE = 48000.0;

// The kind of server the environment names, if any.
inline std::optional<std::string> server_kind() {
  const char* kind = std::getenv("TESSARO_TEST_SOUND_SERVER");
  if (kind == nullptr || *kind == '\0') return std::nullopt;
  return std::string(kind);
}

inline std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// One stream routed to "r", read continuously into `samples` (stereo,
// interleaved). The ring holds a long capture (16 s) so that a slow test
// thread loses nothing.
class RouteCapture : public native_test::RoutedStream {
 public:
  RouteCapture() : RoutedStream(std::size_t{48000} * 2 * 16) {}

  const std::vector<float>& poll() {
    const std::vector<float> more = drain();
    samples_.insert(samples_.end(), more.begin(), more.end());
    return samples_;
  }

  std::size_t frames() const { return samples_.size() / 2; }
  const std::vector<float>& samples() const { return samples_; }

  // Polls until `done` holds for what arrived, or the timeout passes.
  bool wait_for(const std::function<bool(const std::vector<float>&)>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done(poll())) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

 private:
  std::vector<float> samples_;
};

inline std::vector<float> sine(double frequency, float amplitude, double seconds) {
  std::vector<float> out(static_cast<std::size_t>(seconds * RATE));
  for (std::size_t n = 0; n < out.size(); ++n) {
    out[n] = static_cast<float>(static_cast<double>(amplitude) * std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(n) / RATE));
  }
  return out;
}

// The amplitude of one frequency in one channel of interleaved frames, from a
// Hann-windowed DFT at that frequency: a neighbouring tone leaks in only far
// below the levels the tests compare.
inline double tone_amplitude(std::span<const float> interleaved, std::size_t channels, std::size_t channel,
                             double frequency) {
  const std::size_t frames = interleaved.size() / channels;
  std::complex<double> sum{};
  double weights = 0.0;
  for (std::size_t n = 0; n < frames; ++n) {
    const double phase = 2.0 * std::numbers::pi * static_cast<double>(n) / static_cast<double>(frames);
    const double w = 0.5 - 0.5 * std::cos(phase);
    const double angle = -2.0 * std::numbers::pi * frequency * static_cast<double>(n) / RATE;
    sum += w * static_cast<double>(interleaved[n * channels + channel]) * std::polar(1.0, angle);
    weights += w;
  }
  return 2.0 * std::abs(sum) / weights;
}

inline double decibels(double ratio) { return 20.0 * std::log10(ratio); }

// A pacat playing a raw float32 mono 48 kHz file to the default output, as a
// client named `name`. The file ends, so a player left behind by a crashed
// test ends by itself.
class Player {
 public:
  Player(const std::string& file, const std::string& name) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, file.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const std::string client = "--client-name=" + name;
    std::vector<std::string> args{"pacat", "--playback", "--raw", "--format=float32le", "--rate=48000",
                                  "--channels=1", "--latency-msec=200", client};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "pacat", &actions, nullptr, argv.data(), environ) == 0) pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
  }
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;
  ~Player() { stop(); }

  pid_t pid() const { return pid_; }

  void stop() {
    if (pid_ <= 0) return;
    (void)kill(pid_, SIGTERM);
    int status = 0;
    (void)waitpid(pid_, &status, 0);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
};

// A fresh temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = "/tmp/tessaro-sources-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    for (const std::string& file : files_) (void)unlink(file.c_str());
    if (!path_.empty()) (void)rmdir(path_.c_str());
  }

  // Writes float32 samples in native order (little-endian here) to a new file.
  std::string write(const std::string& name, const std::vector<float>& samples) {
    const std::string file = path_ + "/" + name;
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()),
               static_cast<std::streamsize>(samples.size() * sizeof(float)));
    files_.push_back(file);
    return file;
  }

 private:
  std::string path_;
  std::vector<std::string> files_;
};

}  // namespace sound_server_test
