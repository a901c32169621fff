// WavWriter over random formats, data limits, header offsets and blocks, on a
// file whose writes fail at a random point: a file size limit
// (RLIMIT_FSIZE, so a write stops part way) or the descriptor swapped for
// /dev/full, a read-only descriptor or a full non-blocking pipe. The writer
// must refuse exactly what its contract refuses, and whatever happens the
// bytes on the file must stay a valid WAV whose size fields cover only
// samples that reached it, in order.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <bit>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "check.hpp"
#include "format.hpp"
#include "outputs/pcm16.hpp"
#include "outputs/wav_file.hpp"
#include "outputs/wav_writer.hpp"

namespace {

namespace wav = core_engine::outputs::wav_file;
using core_engine::format::AudioFormat;
using core_engine::format::SampleFormat;
using wav::WavFormat;
using wav::WavSampleKind;

// Caps the steps one input drives. fault_step_ is drawn from 0 up to this cap, so a swap can land
// during creation (step 0), at any step, or never if the loop ends before reaching it.
constexpr std::size_t MAX_OPERATIONS = 48;
constexpr std::size_t MAX_BLOCK_SAMPLES = 12000;

// None runs without interference. SizeLimit lowers RLIMIT_FSIZE around every writer call. The
// other three replace the file behind the writer's descriptor number once fault_step_ is reached.
enum class Fault : std::uint8_t { None, SizeLimit, DeviceFull, ReadOnly, FullPipe };

// There is no bounds check; check_file confirms the file holds at least the header before any
// reads at these offsets.
std::uint16_t get_u16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::uint32_t get_u32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// Compares exactly four bytes and no terminator, so `tag` must have four characters, padded as in
// "fmt ".
bool tag_at(const std::vector<std::uint8_t>& b, std::size_t at, const char* tag) {
  return std::memcmp(b.data() + at, tag, 4) == 0;
}

template <typename T>
void append_le(std::vector<std::uint8_t>& out, std::span<const T> values) {
  // The raw object bytes are the little-endian WAV encoding only on a little-endian host;
  // elsewhere this fails to compile rather than producing wrong expectations.
  static_assert(std::endian::native == std::endian::little);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(values.data());
  out.insert(out.end(), bytes, bytes + values.size_bytes());
}

// This is the format rule start() holds WavWriter::create to: 1 or 2 channels, 16-bit int or
// 32-bit float, a nonzero rate, and a byte rate that fits 32 bits. The product is taken in 64 bits
// so it cannot wrap. For example, a rate of 4,294,967,295 in stereo float gives about 34 billion
// and is refused, while 48000 stereo float gives 384000 and passes.
bool valid_format(const WavFormat& f) {
  const bool int16 = f.sample_kind == WavSampleKind::Int && f.bits_per_sample == 16;
  const bool float32 = f.sample_kind == WavSampleKind::Float && f.bits_per_sample == 32;
  const std::uint64_t byte_rate = std::uint64_t{f.sample_rate} * f.channels * (f.bits_per_sample / 8U);
  return (f.channels == 1 || f.channels == 2) && (int16 || float32) && f.sample_rate != 0 &&
         byte_rate <= UINT32_MAX;
}

// Most draws are valid formats. In 1 of 16 cases the channel count is raw, and in another 1 of 16
// the kind and bit depth are mismatched. Rate case 0 can also produce 0 or rates whose byte rate
// overflows.
WavFormat pick_format(FuzzedDataProvider& in) {
  WavFormat f{};
  f.channels = in.ConsumeIntegralInRange(0, 15) == 0 ? in.ConsumeIntegral<std::uint16_t>()
                                                     : static_cast<std::uint16_t>(in.ConsumeBool() ? 2 : 1);
  const bool floats = in.ConsumeBool();
  f.sample_kind = floats ? WavSampleKind::Float : WavSampleKind::Int;
  f.bits_per_sample = floats ? 32 : 16;
  if (in.ConsumeIntegralInRange(0, 15) == 0) {
    f.sample_kind = in.ConsumeBool() ? WavSampleKind::Float : WavSampleKind::Int;
    f.bits_per_sample = in.PickValueInArray<std::uint16_t>({0, 8, 16, 24, 32, 64});
  }
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0:
      f.sample_rate = in.ConsumeIntegral<std::uint32_t>();
      break;
    case 1:
      f.sample_rate = in.ConsumeIntegralInRange<std::uint32_t>(1, 400000);
      break;
    default:
      f.sample_rate = in.PickValueInArray<std::uint32_t>({8000, 16000, 44100, 48000, 96000});
  }
  return f;
}

// The file and the descriptors a fault swaps in. The writer owns `fd`; the
// observer reads the file back whatever the writer's descriptor has become.
class Sandbox {
 public:
  // observer_ is a separate read-only open of the same memfd made through /proc. Because it does
  // not share fd_'s file description, it still reaches the file after dup2 replaces fd_ or the
  // writer closes it.
  Sandbox() : fd_(::memfd_create("wav-fuzz", MFD_CLOEXEC)) {
    FUZZ_CHECK(fd_ >= 0, "memfd_create failed");
    const std::string path = "/proc/self/fd/" + std::to_string(fd_);
    observer_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    FUZZ_CHECK(observer_ >= 0, "cannot reopen the file");
  }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;
  // fd_ is not closed here: run() requires the writer to have closed it, and after a swap that
  // number belongs to the writer.
  ~Sandbox() {
    for (const int d : {observer_, replacement_, pipe_read_}) {
      if (d >= 0) ::close(d);
    }
  }

  int fd() const { return fd_; }

  // dup2 swaps what the number fd_ refers to, without the writer noticing. Later writes go to
  // /dev/full, to a descriptor opened read-only, or into a non-blocking pipe whose read end stays
  // open here, so nothing written reaches the memfd afterwards.
  void swap_in(Fault fault) {
    switch (fault) {
      case Fault::DeviceFull:
        replacement_ = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
        break;
      case Fault::ReadOnly:
        replacement_ = ::dup(observer_);
        break;
      case Fault::FullPipe: {
        std::array<int, 2> ends{};
        FUZZ_CHECK(::pipe2(ends.data(), O_NONBLOCK | O_CLOEXEC) == 0, "pipe2 failed");
        pipe_read_ = ends[0];
        replacement_ = ends[1];
        break;
      }
      default:
        return;
    }
    // replacement_ stays open after dup2 and is closed by the destructor; fd_ is a separate copy
    // that the writer later closes.
    FUZZ_CHECK(replacement_ >= 0 && ::dup2(replacement_, fd_) == fd_, "cannot swap the descriptor");
  }

  // The size comes from fstat, and pread at offset 0 means observer_'s own file offset never
  // matters.
  std::vector<std::uint8_t> contents() const {
    struct stat st {};
    FUZZ_CHECK(::fstat(observer_, &st) == 0, "fstat failed");
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
    FUZZ_CHECK(::pread(observer_, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()),
               "cannot read the file back");
    return bytes;
  }

  // F_GETFD fails with EBADF only when no descriptor is open on that number.
  bool writer_descriptor_closed() const { return ::fcntl(fd_, F_GETFD) == -1; }

 private:
  int fd_;
  int observer_ = -1;
  int replacement_ = -1;
  int pipe_read_ = -1;
};

// The file size limit, only while the writer runs: libFuzzer's own files
// must not hit it. SIGXFSZ is ignored meanwhile, so that a write past the
// limit fails with EFBIG instead of ending the process (libFuzzer's handler
// counts it as a crash).
class SizeLimit {
 public:
  // SIGXFSZ is ignored before the limit is lowered, so no write can raise it in between. The soft
  // limit is clamped to the hard limit, which an unprivileged process cannot exceed. For example,
  // a 150000-byte request under an unlimited hard limit gives exactly 150000.
  explicit SizeLimit(std::optional<rlim_t> bytes) : active_(bytes.has_value()) {
    if (!active_) return;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &previous_handler_);
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit limited = previous_;
    limited.rlim_cur = std::min(*bytes, previous_.rlim_max);
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  SizeLimit(const SizeLimit&) = delete;
  SizeLimit& operator=(const SizeLimit&) = delete;
  // The limit is restored before the handler, so the default SIGXFSZ action never returns while
  // the low limit is still set.
  ~SizeLimit() {
    if (!active_) return;
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    ::sigaction(SIGXFSZ, &previous_handler_, nullptr);
  }

 private:
  bool active_;
  rlimit previous_{};
  struct sigaction previous_handler_ {};
};

// Move rebuilds the writer through two move constructions and destroys a moved-from instance
// mid-run. The later data_bytes check and check_file then show whether the move carried its state
// over.
enum class Step : std::uint8_t { WriteI16, WriteF32, WriteOutput, Move, Finalize };

// Draws a configuration, drives one WavWriter through random steps, and keeps a model of what the
// contract allows (stream_, accepted_ and the flags). check_file then compares that model with the
// bytes actually on the memfd.
class Session {
 public:
  // Every member draws from the input in this fixed order, so reordering these lines changes what
  // each corpus input means. noise_ is seeded from the input too, which makes sample values
  // reproducible.
  Session(FuzzedDataProvider& in, Sandbox& sandbox) : in_(in), sandbox_(sandbox), noise_(in.ConsumeIntegral<std::uint32_t>()) {
    format_ = pick_format(in);
    data_limit_ = in.ConsumeBool() ? UINT64_MAX : in.ConsumeIntegralInRange<std::uint64_t>(0, 100000);
    disk_prefix_ = in.ConsumeIntegralInRange(0, 3) == 0 ? in.ConsumeIntegralInRange<std::size_t>(1, 100) : 0;
    buffered_prefix_ = in.ConsumeIntegralInRange(0, 3) == 0 ? in.ConsumeIntegralInRange<std::size_t>(1, 12000) : 0;
    fault_ = in.PickValueInArray({Fault::None, Fault::SizeLimit, Fault::DeviceFull, Fault::ReadOnly, Fault::FullPipe});
    // The limit counts from the start of the file. Adding disk_prefix_ keeps it from falling below
    // the bytes already written before the writer exists.
    size_limit_ = disk_prefix_ + in.ConsumeIntegralInRange<std::uint64_t>(0, 200000);
    fault_step_ = in.ConsumeIntegralInRange<std::size_t>(0, MAX_OPERATIONS);
  }

  void run() {
    // These bytes go straight to the descriptor, so the writer starts at offset disk_prefix_;
    // check_file expects them unchanged.
    const std::vector<std::uint8_t> prefix(disk_prefix_, 0xA5);
    FUZZ_CHECK(::write(sandbox_.fd(), prefix.data(), prefix.size()) == static_cast<ssize_t>(prefix.size()),
               "cannot write the prefix");
    if (!start()) {
      // The refused BufferedFile was moved into create, so creation must close the descriptor even
      // when it fails.
      FUZZ_CHECK(sandbox_.writer_descriptor_closed(), "a refused file was not closed");
      return;
    }
    // Numbering starts at 1 because start() ran as step 0. The loop ends after 48 steps, when the
    // input runs out, or after a finalize.
    for (step_ = 1; step_ <= MAX_OPERATIONS && in_.remaining_bytes() > 0 && !finalized_; ++step_) {
      apply_due_fault();
      perform(in_.PickValueInArray({Step::WriteI16, Step::WriteF32, Step::WriteOutput, Step::WriteOutput,
                                    Step::WriteI16, Step::WriteF32, Step::Move, Step::Finalize}));
    }
    // Runs with step_ one past the last step, so a fault_step_ reached only by that count still
    // swaps before the final finalize and release.
    apply_due_fault();
    {
      // The scope keeps the size limit in force through the last finalize and the writer's
      // destruction, then lifts it before the file is read back.
      const SizeLimit limit(active_size_limit());
      if (!finalized_ && in_.ConsumeBool()) finalize();
      writer_.reset();  // unfinalized, the release still patches the sizes
    }
    FUZZ_CHECK(sandbox_.writer_descriptor_closed(), "the writer left its descriptor open");
    check_file(sandbox_.contents());
  }

 private:
  std::optional<rlim_t> active_size_limit() const {
    if (fault_ != Fault::SizeLimit) return std::nullopt;
    return static_cast<rlim_t>(size_limit_);
  }

  // A size limit may or may not be reached, so it counts from the start. The swapped faults count
  // only once dup2 has happened.
  bool fault_possible() const { return fault_ == Fault::SizeLimit || swapped_; }

  // Not after finalize: the descriptor's number is free then, and swapping
  // something in would only reopen it.
  void apply_due_fault() {
    // Fires at most once, at the first step_ that reaches fault_step_. With fault_step_ 0 it fires
    // inside start(), before any writer byte is written.
    if (fault_ == Fault::None || fault_ == Fault::SizeLimit || swapped_ || finalized_ || step_ < fault_step_) return;
    sandbox_.swap_in(fault_);
    swapped_ = true;
  }

  // The buffered prefix goes through the same BufferedFile before create, so the header lands
  // after both prefixes. For example, prefixes of 10 and 100 bytes put it at offset 110.
  bool start() {
    step_ = 0;
    apply_due_fault();
    const SizeLimit limit(active_size_limit());
    wav::BufferedFile file(sandbox_.fd());
    std::vector<std::uint8_t> prefix(buffered_prefix_, 0x5A);
    prefix_failed_ = !file.write(std::as_bytes(std::span(prefix))).ok();
    FUZZ_CHECK(!prefix_failed_ || fault_possible(), "a prefix write failed without a fault");
    auto created = wav::WavWriter::create(std::move(file), format_, data_limit_);
    // The format test comes before the fault test: an unsupported format must be refused whatever
    // happened to the descriptor.
    if (!valid_format(format_)) {
      FUZZ_CHECK(!created, "an unsupported format was accepted");
      return false;
    }
    FUZZ_CHECK(created || fault_possible(), "creation failed without a fault: %s", created.error().c_str());
    if (!created) return false;
    FUZZ_CHECK(created.value().wav_format() == format_, "format not kept");
    FUZZ_CHECK(created.value().data_bytes() == 0, "data before any write");
    writer_.emplace(std::move(created).value());
    return true;
  }

  // Float samples are 4 bytes, so case 1 yields counts from 16 bytes below to 16 bytes above one
  // full write buffer for floats. For int16 samples it gives about half a buffer.
  std::size_t pick_count() {
    switch (in_.ConsumeIntegralInRange(0, 3)) {
      case 0:
        return in_.ConsumeIntegralInRange<std::size_t>(0, 9);
      case 1:  // around the write buffer's size
        return wav::WRITE_BUFFER_BYTES / 4 - 4 + in_.ConsumeIntegralInRange<std::size_t>(0, 8);
      default:
        return in_.ConsumeIntegralInRange<std::size_t>(0, MAX_BLOCK_SAMPLES);
    }
  }

  // Values reach ±1.5, past full scale, so to_pcm16 has to clamp. The raw-bit loop stops at once
  // when count is 0, which keeps count - 1 from wrapping.
  std::vector<float> floats(std::size_t count) {
    std::vector<float> values(count);
    std::uniform_real_distribution<float> uniform(-1.5F, 1.5F);
    for (float& v : values) v = uniform(noise_);
    // A few raw values: NaN, infinities, denormals.
    for (std::size_t i = 0; i < count && in_.ConsumeIntegralInRange(0, 3) == 0; ++i) {
      const auto bits = in_.ConsumeIntegral<std::uint32_t>();
      std::memcpy(&values[in_.ConsumeIntegralInRange<std::size_t>(0, count - 1)], &bits, sizeof bits);
    }
    return values;
  }

  std::vector<std::int16_t> shorts(std::size_t count) {
    std::vector<std::int16_t> values(count);
    std::uniform_int_distribution<int> uniform(-32768, 32767);
    for (std::int16_t& v : values) v = static_cast<std::int16_t>(uniform(noise_));
    return values;
  }

  // The size limit covers only this step. After every step, including Move and Finalize, the
  // writer's count must equal the model's accepted_.
  void perform(Step step) {
    const SizeLimit limit(active_size_limit());
    switch (step) {
      case Step::WriteI16: {
        const std::vector<std::int16_t> values = shorts(pick_count());
        const bool ok = writer_->write_i16(values).ok();
        std::vector<std::uint8_t> bytes;
        append_le<std::int16_t>(bytes, values);
        account(ok, WavSampleKind::Int, bytes);
        break;
      }
      case Step::WriteF32: {
        const std::vector<float> values = floats(pick_count());
        const bool ok = writer_->write_f32(values).ok();
        std::vector<std::uint8_t> bytes;
        append_le<float>(bytes, values);
        account(ok, WavSampleKind::Float, bytes);
        break;
      }
      case Step::WriteOutput:
        write_output();
        break;
      case Step::Move: {
        std::optional<wav::WavWriter> moved(std::move(*writer_));
        writer_.reset();
        writer_.emplace(std::move(*moved));
        break;
      }
      case Step::Finalize:
        finalize();
        break;
    }
    FUZZ_CHECK(writer_->data_bytes() == accepted_, "data_bytes %llu, expected %llu",
               static_cast<unsigned long long>(writer_->data_bytes()), static_cast<unsigned long long>(accepted_));
  }

  // The sink's own write path: floats converted to the file's sample type.
  void write_output() {
    // The expected bytes come from the same to_pcm16 converter, so the check covers how
    // write_output_samples routes and counts samples, not the conversion itself.
    const std::vector<float> values = floats(pick_count());
    const bool as_int = format_.sample_kind == WavSampleKind::Int;
    const AudioFormat output{format_.sample_rate, format_.channels, as_int ? SampleFormat::I16 : SampleFormat::F32};
    std::vector<std::uint8_t> bytes;
    if (as_int) {
      std::vector<std::int16_t> converted;
      core_engine::outputs::to_pcm16(values, converted);
      append_le<std::int16_t>(bytes, converted);
    } else {
      append_le<float>(bytes, values);
    }
    wav::WavSinkMetrics metrics;
    const bool ok = wav::write_output_samples(*writer_, values, output, pcm16_, metrics).ok();
    // An empty block must succeed whatever state the writer is in, and it adds nothing to the
    // model.
    if (values.empty()) {
      FUZZ_CHECK(ok, "an empty block failed");
      return;
    }
    account(ok, format_.sample_kind, bytes);
    // samples_written counts samples, not bytes, and stays 0 when the block fails.
    FUZZ_CHECK(metrics.samples_written.load() == (ok ? values.size() : 0), "samples_written off");
  }

  // What the contract says of one write of `bytes` of `kind`.
  void account(bool ok, WavSampleKind kind, const std::vector<std::uint8_t>& bytes) {
    // The subtraction cannot wrap, because accepted_ only grows by blocks within the limit. A
    // block is refused whole: with a limit of 100 and 96 bytes accepted, a 6-byte int16 block of 3
    // samples must fail rather than be cut to 4 bytes.
    const bool refused = finalized_ || kind != format_.sample_kind || io_failed_ || bytes.size() > data_limit_ - accepted_;
    if (refused) {
      FUZZ_CHECK(!ok, "a write the contract refuses was accepted");
      return;
    }
    if (ok) {
      accepted_ += bytes.size();
      stream_.insert(stream_.end(), bytes.begin(), bytes.end());
      return;
    }
    FUZZ_CHECK(fault_possible(), "a write failed without a fault");
    // Part of the failed block may be on the file.
    io_failed_ = true;
    stream_.insert(stream_.end(), bytes.begin(), bytes.end());
  }

  void finalize() {
    const bool ok = writer_->finalize().ok();
    FUZZ_CHECK(ok || fault_possible(), "finalize failed without a fault");
    // The second finalize must fail whether or not the first one worked. finalized_ is set either
    // way, so later writes are expected to be refused.
    FUZZ_CHECK(!writer_->finalize().ok(), "a second finalize succeeded");
    finalize_ok_ = ok;
    finalized_ = true;
  }

  void check_file(const std::vector<std::uint8_t>& file) const {
    FUZZ_CHECK(file.size() >= disk_prefix_ && std::all_of(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(disk_prefix_),
                                                          [](std::uint8_t b) { return b == 0xA5; }),
               "the bytes before the writer's changed");
    // A failed buffered prefix leaves unknown where the header starts, so only the disk prefix can
    // be checked.
    if (prefix_failed_) return;  // where the header went is then the file's business
    const std::size_t at = disk_prefix_ + buffered_prefix_;
    const bool is_float = format_.sample_kind == WavSampleKind::Float;
    // 44 bytes is 12 for RIFF/WAVE, 8 + 16 for fmt and 8 for the data chunk header; a 40-byte fmt
    // body makes 68.
    const std::size_t header = is_float ? 68 : 44;
    FUZZ_CHECK(file.size() >= at + header, "the header did not reach the file");
    // align is the block align, e.g. 2 × 2 = 4 for stereo int16. valid_format already ensured
    // sample_rate × align fits the 32-bit product below.
    const std::uint32_t align = format_.channels * (format_.bits_per_sample / 8U);
    FUZZ_CHECK(tag_at(file, at, "RIFF") && tag_at(file, at + 8, "WAVE") && tag_at(file, at + 12, "fmt ") &&
                   tag_at(file, at + header - 8, "data"),
               "chunk tags wrong");
    FUZZ_CHECK(get_u32(file, at + 16) == (is_float ? 40U : 16U) && get_u16(file, at + 20) == (is_float ? 0xFFFE : 1) &&
                   get_u16(file, at + 22) == format_.channels && get_u32(file, at + 24) == format_.sample_rate &&
                   get_u32(file, at + 28) == format_.sample_rate * align && get_u16(file, at + 32) == align &&
                   get_u16(file, at + 34) == format_.bits_per_sample,
               "format chunk wrong");
    if (is_float) {
      static constexpr std::array<std::uint8_t, 16> FLOAT_SUBTYPE = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                                                     0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
      FUZZ_CHECK(get_u16(file, at + 36) == 22 && get_u16(file, at + 38) == 32 &&
                     std::popcount(get_u32(file, at + 40)) == format_.channels &&
                     std::equal(FLOAT_SUBTYPE.begin(), FLOAT_SUBTYPE.end(), file.begin() + static_cast<std::ptrdiff_t>(at + 44)),
                 "extensible format fields wrong");
    }
    const std::uint32_t riff = get_u32(file, at + 4);
    const std::uint32_t data = get_u32(file, at + header - 4);
    // Everything past the header must be a leading part of stream_, in the order it was handed
    // over.
    const std::uint64_t on_file = file.size() - at - header;
    FUZZ_CHECK(on_file <= stream_.size() &&
                   std::equal(file.begin() + static_cast<std::ptrdiff_t>(at + header), file.end(), stream_.begin()),
               "the file holds bytes the writer was never given, or out of order");
    // A zero RIFF size means the sizes were never patched, which is allowed only after a swap;
    // then the data size must still be zero.
    const bool patched = riff != 0;
    FUZZ_CHECK(patched || swapped_, "sizes left unpatched without a broken descriptor");
    if (!patched) {
      FUZZ_CHECK(data == 0, "data size %u without a RIFF size", data);
      return;
    }
    // Example: int16 with 400 data bytes needs a RIFF size of 44 - 8 + 400 = 436.
    FUZZ_CHECK(riff == header - 8 + data, "RIFF size %u for data size %u", riff, data);
    FUZZ_CHECK(data % align == 0, "data size %u not whole frames of %u bytes", data, align);
    FUZZ_CHECK(data <= on_file, "data size %u, but only %llu bytes reached the file", data,
               static_cast<unsigned long long>(on_file));
    FUZZ_CHECK(data <= data_limit_, "data size %u past the limit", data);
    // Under a size limit, a partial frame may sit on the file. For example, 10 bytes of stereo
    // int16 must be covered by a data size of 8.
    if (!swapped_) {
      // Every whole frame that reached the file is covered.
      FUZZ_CHECK(data == on_file / align * align, "data size %u for %llu bytes on the file", data,
                 static_cast<unsigned long long>(on_file));
    }
    // A failed write has had its say; otherwise a finalize that succeeds, or
    // a run without faults, leaves exactly what was accepted.
    if (!io_failed_ && (finalize_ok_ || !fault_possible())) {
      FUZZ_CHECK(on_file == accepted_, "%llu bytes on the file, %llu accepted",
                 static_cast<unsigned long long>(on_file), static_cast<unsigned long long>(accepted_));
    }
  }

  // The same provider the constructor drew from. Every later draw, in perform and its helpers,
  // continues that stream.
  FuzzedDataProvider& in_;
  Sandbox& sandbox_;
  std::mt19937 noise_;
  WavFormat format_{};
  std::uint64_t data_limit_ = UINT64_MAX;
  std::size_t disk_prefix_ = 0;
  std::size_t buffered_prefix_ = 0;
  Fault fault_ = Fault::None;
  std::uint64_t size_limit_ = 0;
  std::size_t fault_step_ = 0;

  // The current step number: 0 during start(), then 1 onward in run's loop, and one past the last
  // step after it.
  std::size_t step_ = 0;
  bool swapped_ = false;
  bool prefix_failed_ = false;
  std::optional<wav::WavWriter> writer_;
  // Conversion scratch handed to write_output_samples on each call and kept across calls.
  std::vector<std::int16_t> pcm16_;
  // The sample bytes the writer was handed, in order, including a failed
  // block: what may follow the header on the file.
  std::vector<std::uint8_t> stream_;
  // The total size of the blocks the writer accepted; it must always equal data_bytes().
  std::uint64_t accepted_ = 0;
  bool io_failed_ = false;
  bool finalized_ = false;
  bool finalize_ok_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A write to a pipe without a reader fails with EPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  // sandbox is declared first, so it outlives session, which holds a reference to it.
  Sandbox sandbox;
  Session session(in, sandbox);
  session.run();
  return 0;
}
