// Runs a fuzz target without the fuzzer, in any build (g++ included): every
// input file named on the command line (a directory stands for the files in
// it, in name order), then random changes of those inputs for a few seconds.
// It checks no results: what it catches is what the build's sanitizers
// report, a crash or a hang (ctest's time-out).
//
//   <target>_replay [--seconds S] [--seed N] <file or directory>...
//
// The changes are not coverage-guided (that needs the clang build of
// fuzz/run); they are repeatable for a given seed. When the process dies,
// the input it was running is written to "replay-crash-<pid>" in the working
// directory, for the fuzzer build to reproduce.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));
// Present when the build links a sanitizer runtime.
extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

namespace {

using Input = std::vector<uint8_t>;

// The input being run and where it came from, for the death callback.
const Input* current = nullptr;
std::string currentOrigin;

void WriteCurrent() {
  const std::string path = "replay-crash-" + std::to_string(getpid());
  fprintf(stderr, "replay: died on %s; the input is in %s\n", currentOrigin.c_str(), path.c_str());
  if (current == nullptr) return;
  if (FILE* out = fopen(path.c_str(), "wb")) {
    fwrite(current->data(), 1, current->size(), out);
    fclose(out);
  }
}

void Run(const Input& input, const std::string& origin) {
  current = &input;
  currentOrigin = origin;
  LLVMFuzzerTestOneInput(input.data(), input.size());
  current = nullptr;
}

bool ReadFile(const std::filesystem::path& path, Input& input) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  input.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// One to four small changes of the kinds a fuzzer makes: bits and bytes
// changed, bytes inserted, ranges removed or repeated, a cut, a splice with
// another input.
Input Mutate(const std::vector<Input>& inputs, std::mt19937& rng) {
  auto pick = [&rng](size_t n) {
    return n == 0 ? size_t{0} : std::uniform_int_distribution<size_t>(0, n - 1)(rng);
  };
  Input out = inputs[pick(inputs.size())];
  constexpr size_t kMaxSize = 64 * 1024;
  const size_t changes = 1 + pick(4);
  for (size_t c = 0; c < changes; ++c) {
    const size_t size = out.size();
    switch (pick(7)) {
      case 0:
        if (size > 0) out[pick(size)] ^= static_cast<uint8_t>(1u << pick(8));
        break;
      case 1:
        if (size > 0) out[pick(size)] = static_cast<uint8_t>(pick(256));
        break;
      case 2:
        if (size < kMaxSize) out.insert(out.begin() + pick(size + 1), static_cast<uint8_t>(pick(256)));
        break;
      case 3:
        if (size > 0) {
          const size_t at = pick(size);
          out.erase(out.begin() + at, out.begin() + at + 1 + pick(std::min<size_t>(size - at, 16)));
        }
        break;
      case 4:
        if (size > 0 && size < kMaxSize) {
          const size_t at = pick(size);
          const size_t len = 1 + pick(std::min<size_t>(size - at, 32));
          Input copy(out.begin() + at, out.begin() + at + len);
          out.insert(out.begin() + pick(size + 1), copy.begin(), copy.end());
        }
        break;
      case 5:
        out.resize(pick(size + 1));
        break;
      default: {
        const Input& other = inputs[pick(inputs.size())];
        const size_t keep = pick(size + 1);
        const size_t from = pick(other.size() + 1);
        out.resize(keep);
        out.insert(out.end(), other.begin() + from, other.end());
        if (out.size() > kMaxSize) out.resize(kMaxSize);
        break;
      }
    }
  }
  return out;
}

int Usage(const char* program) {
  fprintf(stderr, "usage: %s [--seconds S] [--seed N] <file or directory>...\n", program);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 0;
  unsigned long seed = 1;
  std::vector<std::filesystem::path> files;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--seconds" || arg == "--seed") && i + 1 < argc) {
      char* end = nullptr;
      const char* value = argv[++i];
      if (arg == "--seconds")
        seconds = strtod(value, &end);
      else
        seed = strtoul(value, &end, 10);
      if (end == value || *end != '\0' || seconds < 0) return Usage(argv[0]);
      continue;
    }
    if (arg.rfind("--", 0) == 0) return Usage(argv[0]);
    std::error_code error;
    if (std::filesystem::is_directory(arg, error)) {
      std::vector<std::filesystem::path> inDirectory;
      for (const auto& entry : std::filesystem::directory_iterator(arg, error))
        if (entry.is_regular_file()) inDirectory.push_back(entry.path());
      std::sort(inDirectory.begin(), inDirectory.end());
      files.insert(files.end(), inDirectory.begin(), inDirectory.end());
    } else if (std::filesystem::exists(arg, error)) {
      files.emplace_back(arg);
    }
    // A folder that does not exist (no regression inputs yet) is no input.
  }

  if (__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(WriteCurrent);
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);

  std::vector<Input> inputs;
  for (const auto& path : files) {
    Input input;
    if (!ReadFile(path, input)) {
      fprintf(stderr, "replay: cannot read %s\n", path.c_str());
      return 1;
    }
    Run(input, path.string());
    inputs.push_back(std::move(input));
  }
  if (inputs.empty()) inputs.emplace_back();

  std::mt19937 rng(static_cast<std::mt19937::result_type>(seed));
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  size_t changed = 0;
  while (std::chrono::steady_clock::now() < until) {
    const Input input = Mutate(inputs, rng);
    Run(input, "change " + std::to_string(changed) + " of seed " + std::to_string(seed));
    ++changed;
  }
  printf("replay: %zu inputs, then %zu changed inputs (seed %lu)\n", files.size(), changed, seed);
  return 0;
}
