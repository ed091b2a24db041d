// Prints what the watcher costs a user: how soon a closed file leaves the folder, how fast a
// burst is collected beside `zip -m` run once per file, and the processor time the program
// takes while idle and while a file is held open. Linux only: it reads /proc for the
// processor time. Figures, not verdicts; run it on a quiet machine.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "program.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double Ms(Clock::duration D) { return std::chrono::duration<double, std::milli>(D).count(); }

void WriteFile(const fs::path& Path, std::size_t Size) {
  std::ofstream Out(Path, std::ios::binary);
  Out << std::string(Size, 'x');
}

// Spins briefly between looks: the figure measured is a few milliseconds.
void AwaitGone(const fs::path& Path) {
  while (fs::exists(Path)) std::this_thread::sleep_for(100us);
}

// utime + stime of a process, in clock ticks.
long CpuTicks(unsigned long Pid) {
  std::ifstream Stat("/proc/" + std::to_string(Pid) + "/stat");
  std::string Text((std::istreambuf_iterator<char>(Stat)), {});
  std::istringstream Fields(Text.substr(Text.rfind(')') + 2));
  std::string Skip;
  for (int I = 3; I < 14; ++I) Fields >> Skip;  // fields 3..13
  long User = 0, System = 0;
  Fields >> User >> System;
  return User + System;
}

void Latency() {
  TProgramRun Run("bench-latency");
  Run.Start();
  Run.WaitUntilWatching();
  std::vector<double> Samples;
  for (int I = 0; I < 200; ++I) {
    const fs::path File = Run.Folder() / ("lat" + std::to_string(I) + ".txt");
    WriteFile(File, 1024);  // returns once the writer has closed it
    const auto Closed = Clock::now();
    AwaitGone(File);
    Samples.push_back(Ms(Clock::now() - Closed));
  }
  std::sort(Samples.begin(), Samples.end());
  std::printf(
      "latency from close to deletion, 200 files of 1 KiB: median %.1f ms, p95 %.1f ms "
      "(targets 20 ms, 100 ms)\n",
      Samples[Samples.size() / 2], Samples[Samples.size() * 95 / 100]);
}

void Burst() {
  constexpr int Count = 1000;
  double Ours = 0;
  {
    TProgramRun Run("bench-burst");
    Run.Start();
    Run.WaitUntilWatching();
    const auto Start = Clock::now();
    for (int I = 0; I < Count; ++I)
      WriteFile(Run.Folder() / ("b" + std::to_string(I) + ".txt"), 1024);
    for (int I = 0; I < Count; ++I) AwaitGone(Run.Folder() / ("b" + std::to_string(I) + ".txt"));
    Ours = Count / (Ms(Clock::now() - Start) / 1000);
  }
  double Zip = 0;
  {
    TTempDir Folder("bench-zip");
    for (int I = 0; I < Count; ++I)
      WriteFile(Folder.Path() / ("b" + std::to_string(I) + ".txt"), 1024);
    const auto Start = Clock::now();
    for (int I = 0; I < Count; ++I) {
      TChildProcess Zipper("/usr/bin/zip",
                           {"-qmj", (Folder.Path() / "a.zip").string(),
                            (Folder.Path() / ("b" + std::to_string(I) + ".txt")).string()});
      Zipper.WaitForExit(60s);
    }
    Zip = Count / (Ms(Clock::now() - Start) / 1000);
  }
  std::printf(
      "burst of %d files of 1 KiB: %.0f files/s; zip -m once per file: %.0f files/s; "
      "ratio %.2f (target at least 3)\n",
      Count, Ours, Zip, Ours / Zip);
}

void ProcessorTime() {
  const long PerSecond = sysconf(_SC_CLK_TCK);
  TProgramRun Run("bench-cpu");
  Run.Start();
  Run.WaitUntilWatching();
  const auto Pid = Run.Process().Id();
  long Before = CpuTicks(Pid);
  std::this_thread::sleep_for(10s);
  std::printf("processor time over 10 idle seconds: %ld ticks (target 0)\n",
              CpuTicks(Pid) - Before);

  const fs::path Held = Run.Folder() / "held.txt";
  WriteFile(Held, 1024);
  THolder Holder("read", Held);
  Holder.WaitHolding();
  Run.Write("nudge.txt", "");  // a name change, so the worker meets the held file
  AwaitGone(Run.Folder() / "nudge.txt");
  Before = CpuTicks(Pid);
  std::this_thread::sleep_for(10s);
  const long Held10 = CpuTicks(Pid) - Before;
  std::printf(
      "processor time over 10 seconds with one file held open: %ld ticks = %.2f %% of "
      "one core (target under 1 %%)\n",
      Held10, 100.0 * static_cast<double>(Held10) / (10.0 * static_cast<double>(PerSecond)));
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  Latency();
  Burst();
  ProcessorTime();
  return 0;
}
