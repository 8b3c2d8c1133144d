// GUserText benchmark: the cost of building a typical event text (the heading and one own-error
// line, as the service's status texts do: LoadStringResource, then FormatString of the error line
// with its code and detail, appended) from a catalog module, and of matching two job identifiers
// as the job table does (both put into texts, upper-cased with ToUpper(-1) and compared with ==).
// Prints nanoseconds per operation, the median of several rounds. Usage: ucstring_bench.
#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/instance.h"
#include "platform/nls.h"
#include "platform/resource.h"
#include "ucstring/user_text.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 7;
constexpr double kRoundNanoseconds = 2e8;  // each round runs about 0.2 s

volatile int sink;  // keeps results alive

double Since(Clock::time_point start) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

template <typename Work>
double NanosecondsPerOperation(Work work) {
  // Calibrate the iterations of a round, then take the median of the rounds.
  auto start = Clock::now();
  for (int i = 0; i < 100; ++i) sink = work();
  long iterations = std::max(100L, static_cast<long>(kRoundNanoseconds / (Since(start) / 100)));
  std::vector<double> rounds;
  for (int r = 0; r < kRounds; ++r) {
    start = Clock::now();
    for (long i = 0; i < iterations; ++i) sink = work();
    rounds.push_back(Since(start) / static_cast<double>(iterations));
  }
  std::sort(rounds.begin(), rounds.end());
  return rounds[rounds.size() / 2];
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  fs::path root =
      fs::temp_directory_path() / ("ucstring_bench." + std::to_string(std::random_device()()));
  fs::create_directories(root);
  platform::SetInstanceRoot(root.string());
  std::ofstream(root / "qardenres.cat")
      << "[strings]\n"
         "45 = Error 0x%1$08lX: %2$s\n"
         "74 = The batch service could not complete the operation.\\n\n";
  HMODULE module = LoadLibraryA((root / "qardenres.cat").string().c_str());
  if (!module) {
    std::fprintf(stderr, "ucstring_bench: the catalog does not load\n");
    return 1;
  }

  const char* detail = "The job identifier does not name a job of this server.";
  double event_text = NanosecondsPerOperation([&] {
    GUserText text;
    text.LoadStringResource(module, 74);
    GUserText line;
    line.FormatString(module, 45, 0x10000006u, detail);
    text += line;
    return text.GetLength();
  });
  double error_line = NanosecondsPerOperation([&] {
    GUserText line;
    line.FormatString(module, 45, 0x10000006u, detail);
    return line.GetLength();
  });
  // What the platform calls underneath cost on their own: each ANSI conversion and each step of
  // LoadStringA looks the ANSI page up in the settings.
  double get_acp = NanosecondsPerOperation([] { return static_cast<int>(GetACP()); });
  double load_string = NanosecondsPerOperation([&] {
    char buffer[500];
    return LoadStringA(module, 74, buffer, sizeof buffer);
  });
  double equal_ids = NanosecondsPerOperation([] {
    GUserText stored("41712.BATCHHOST01"), asked("41712.batchhost01");
    stored.ToUpper(-1);
    asked.ToUpper(-1);
    return stored == asked;
  });
  double different_ids = NanosecondsPerOperation([] {
    GUserText stored("41712.BATCHHOST01"), asked("41713.batchhost01");
    stored.ToUpper(-1);
    asked.ToUpper(-1);
    return stored == asked;
  });

  std::printf("ucstring_bench (C library locale %s, ANSI page %u, median of %d rounds)\n",
              std::setlocale(LC_ALL, nullptr), GetACP(), kRounds);
  std::printf("event text, heading + own-error line (FormatString): %8.1f ns\n", event_text);
  std::printf("  of which the error line alone (FormatString):      %8.1f ns\n", error_line);
  std::printf("  platform: LoadStringA of the heading:             %8.1f ns\n", load_string);
  std::printf("  platform: GetACP:                                 %8.1f ns\n", get_acp);
  std::printf("job identifiers upper-cased and compared, equal:     %8.1f ns\n", equal_ids);
  std::printf("job identifiers upper-cased and compared, different: %8.1f ns\n", different_ids);

  FreeLibrary(module);
  platform::SetInstanceRoot("");
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}
