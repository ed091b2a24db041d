// The cost of one release test (IsFileInUse), by kind of file: the figures the worker's retry
// schedule is sized by. Prints the median and mean time per call.
//
// Usage: release_bench [seconds per kind, default 1]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "tests/support/support.h"
#include "watcher/TextFileProcessu.h"

namespace fp {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

fs::path MakeFile(const fs::path& Dir, const std::string& Name) {
  const fs::path Path = Dir / Name;
  std::ofstream(Path, std::ios::binary) << "a line of text\r\n";
  return Path;
}

// Times calls on Path for about Budget; Prepare runs before each call, outside the timing.
void Measure(const char* Kind, const fs::path& Path, bool Expected, Clock::duration Budget,
             const std::function<void()>& Prepare = {}) {
  for (int Warm = 0; Warm < 20; ++Warm) {
    if (Prepare) Prepare();
    IsFileInUse(Path);
  }
  std::vector<double> Micros;
  int Wrong = 0;
  const auto End = Clock::now() + Budget;
  while (Clock::now() < End || Micros.size() < 100) {
    if (Prepare) Prepare();
    const auto Start = Clock::now();
    const bool Answer = IsFileInUse(Path);
    const auto Stop = Clock::now();
    Micros.push_back(std::chrono::duration<double, std::micro>(Stop - Start).count());
    if (Answer != Expected) ++Wrong;
  }
  double Sum = 0;
  for (double Each : Micros) Sum += Each;
  std::nth_element(Micros.begin(), Micros.begin() + Micros.size() / 2, Micros.end());
  std::printf("%-44s median %9.1f us   mean %9.1f us   (%zu calls)%s\n", Kind,
              Micros[Micros.size() / 2], Sum / static_cast<double>(Micros.size()), Micros.size(),
              Wrong ? "   WRONG ANSWERS" : "");
}

}  // namespace

}  // namespace fp

using namespace fp;

int main(int Argc, char** Argv) {
  const double Seconds = Argc > 1 ? std::atof(Argv[1]) : 1.0;
  const auto Budget = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(Seconds > 0 ? Seconds : 1.0));
  TTempDir Dir("release-bench"), ReadyDir("release-bench-ready");

  const fs::path Released = MakeFile(Dir.Path(), "released.txt");
  const fs::path Hidden = MakeFile(Dir.Path(), "hidden.txt");
  SetFileAttributes(Hidden, FILE_ATTRIBUTE_HIDDEN);
  const fs::path Marked = MakeFile(Dir.Path(), "marked.txt");
  const fs::path ReadOnly = MakeFile(Dir.Path(), "readonly.txt");
  SetFileAttributes(ReadOnly, FILE_ATTRIBUTE_READONLY);
  const fs::path Held = MakeFile(Dir.Path(), "held.txt");
  const fs::path Ready = ReadyDir.Path() / "ready";
  TChildProcess Holder(TestBinaryDir() / "fp_holdfile",
                       std::vector<std::string>{"write", Utf8(Held), Utf8(Ready)});
  if (!WaitUntil(
          [&] { return fs::exists(Ready) || Holder.WaitForExit(std::chrono::milliseconds(0)); }) ||
      !fs::exists(Ready)) {
    std::fprintf(stderr, "the holder did not start\n");
    return 1;
  }

  std::printf("IsFileInUse, cost of one call%s\n", RunningUnderWine() ? " (under Wine)" : "");
  Measure("released file", Released, false, Budget);
  Measure("released hidden file", Hidden, false, Budget);
  // The one kind that takes the two attribute writes: a mark to clear before every call.
  Measure("released file with a mark to clear (writes)", Marked, false, Budget,
          [&] { SetFileAttributes(Marked, FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY); });
  Measure("file held by another process", Held, true, Budget);
  Measure("read-only file", ReadOnly, true, Budget);
  Measure("missing path", Dir.Path() / "missing.txt", true, Budget);
  return 0;
}
