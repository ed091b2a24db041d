// Prints what the watcher costs a user, beside what the same work costs at its floor, in one
// run: how soon a held file leaves the folder once its writer closes it (beside a free file
// moved in, which pays the wake and the store alone); the processor time and the listings the
// program makes over 10 s with nothing, one and twenty files held; and bursts of 1,000, 10,000
// and 100,000 files of 1 KiB moved in at once, beside `zip -m` and `sqlite3 -A` run once for
// all of them and the one-rewrite floor (read every file, write one archive-sized file through
// the store's own durable replacement, unlink every file). Burst files are written and flushed
// in a scratch folder on the same file system first and then renamed in, as users' programs do.
// Linux only: it reads /proc for the processor time and counts listings with inotify.
// Figures, not verdicts; run it on a quiet machine. sqlite3 comes from `apt-get install
// sqlite3`; without it that column is left out.
//
// Usage: watcher_bench [largest burst, default 100000]

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "program.h"
#include "storage.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double Ms(Clock::duration D) { return std::chrono::duration<double, std::milli>(D).count(); }

const std::string Kilobyte(1024, 'x');

// A file written and closed; Flushed: on disk too, so that moving it in costs only the rename.
void WriteFlushed(const fs::path& Path, bool Flushed = true) {
  const int Fd = ::open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (Fd < 0 || ::write(Fd, Kilobyte.data(), Kilobyte.size()) < 0 ||
      (Flushed && ::fsync(Fd) != 0)) {
    std::perror("bench file");
    std::exit(1);
  }
  ::close(Fd);
}

// Spins briefly between looks: the figure measured is a few milliseconds.
void AwaitGone(const fs::path& Path) {
  while (fs::exists(Path)) std::this_thread::sleep_for(100us);
}

// Counts what happens in the program's folder from outside: each listing opens the folder
// itself (IN_OPEN on the watched folder, with no name), and each archive rewrite renames a
// temporary file onto the archive.
class TFolderCounter {
 public:
  explicit TFolderCounter(const fs::path& Folder) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    inotify_add_watch(fd_, Folder.c_str(), IN_OPEN | IN_MOVED_TO | IN_ONLYDIR);
  }
  ~TFolderCounter() { ::close(fd_); }
  // Reads what was queued; an overflow makes the counts a lower bound.
  void Take() {
    alignas(inotify_event) char Buffer[65536];
    for (;;) {
      const ssize_t Read = ::read(fd_, Buffer, sizeof Buffer);
      if (Read <= 0) return;
      for (ssize_t At = 0; At < Read;) {
        inotify_event Event;
        std::memcpy(&Event, Buffer + At, sizeof Event);
        const char* Name = Buffer + At + sizeof(inotify_event);
        if ((Event.mask & IN_OPEN) && (Event.mask & IN_ISDIR) && Event.len == 0) ++Listings;
        if ((Event.mask & IN_MOVED_TO) && Event.len && std::strcmp(Name, ArchiveFileName) == 0)
          ++Rewrites;
        At += static_cast<ssize_t>(sizeof(inotify_event) + Event.len);
      }
    }
  }
  void Reset() {
    Take();
    Listings = Rewrites = 0;
  }
  long Listings = 0, Rewrites = 0;

 private:
  int fd_;
};

struct TStats {
  double Median, P95;
};
TStats StatsOf(std::vector<double> Samples) {
  std::sort(Samples.begin(), Samples.end());
  return {Samples[Samples.size() / 2], Samples[Samples.size() * 95 / 100]};
}

void Latency() {
  constexpr int Count = 100;
  TProgramRun Run("bench-latency");
  TTempDir Scratch("bench-latency-scratch");
  Run.Start();
  Run.WaitUntilWatching();
  std::vector<double> Free, Held;
  for (int I = 0; I < Count; ++I) {
    // A free file moved in: the wake, the release test and the store.
    const fs::path Staged = Scratch.Path() / "free.txt", File = Run.Folder() / "free.txt";
    WriteFlushed(Staged);
    auto Start = Clock::now();
    fs::rename(Staged, File);
    AwaitGone(File);
    Free.push_back(Ms(Clock::now() - Start));

    // A file moved in while its writer still has it open, closed once the worker has met it.
    const fs::path HeldStaged = Scratch.Path() / "held.txt", HeldFile = Run.Folder() / "held.txt";
    const int Fd = ::open(HeldStaged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (Fd < 0 || ::write(Fd, Kilobyte.data(), Kilobyte.size()) < 0) std::exit(1);
    fs::rename(HeldStaged, HeldFile);
    std::this_thread::sleep_for(30ms);  // the worker's scan and its one look after it are over
    Start = Clock::now();
    ::close(Fd);
    AwaitGone(HeldFile);
    Held.push_back(Ms(Clock::now() - Start));
  }
  const TStats F = StatsOf(Free), H = StatsOf(Held);
  std::printf(
      "latency, %d files of 1 KiB each:\n"
      "  held file, writer's close -> gone: median %.1f ms, p95 %.1f ms\n"
      "  free file, moved in -> gone (wake + store, the limit): median %.1f ms, p95 %.1f ms\n"
      "  beyond the limit: median %.1f ms (target <= 10 ms)\n",
      Count, H.Median, H.P95, F.Median, F.P95, H.Median - F.Median);
}

void ProcessorTime() {
  const long PerSecond = sysconf(_SC_CLK_TCK);
  TProgramRun Run("bench-cpu");
  TTempDir Scratch("bench-cpu-scratch");
  Run.Start();
  Run.WaitUntilWatching();
  const auto Pid = Run.Process().Id();
  TFolderCounter Counter(Run.Folder());
  auto Measure = [&](const char* What) {
    std::this_thread::sleep_for(1s);  // whatever the last change brought is over
    Counter.Reset();
    const long Before = ProcessorTicks(Pid);
    std::this_thread::sleep_for(10s);
    const long Ticks = ProcessorTicks(Pid) - Before;
    Counter.Take();
    std::printf("processor time over 10 s, %s: %ld ticks (%.2f %% of one core), %ld listings\n",
                What, Ticks,
                100.0 * static_cast<double>(Ticks) / (10.0 * static_cast<double>(PerSecond)),
                Counter.Listings);
  };
  Measure("nothing held");
  std::vector<int> Writers;
  auto Hold = [&](int Count) {
    for (int I = static_cast<int>(Writers.size()); I < Count; ++I) {
      const fs::path Staged = Scratch.Path() / ("held" + std::to_string(I) + ".txt");
      const int Fd = ::open(Staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (Fd < 0 || ::write(Fd, Kilobyte.data(), Kilobyte.size()) < 0) std::exit(1);
      fs::rename(Staged, Run.Folder() / Staged.filename());
      Writers.push_back(Fd);
    }
  };
  Hold(1);
  Measure("1 file held open");
  Hold(20);
  Measure("20 files held open");
  for (int Fd : Writers) ::close(Fd);
}

// Runs Command with /bin/sh in Folder.
void Shell(const fs::path& Folder, const std::string& Command) {
  TChildProcess Child("/bin/sh", {"-c", "cd '" + Folder.string() + "' && " + Command});
  Child.WaitForExit(3600s);
  if (Child.ExitCode() != 0) std::printf("  (%s answered %d)\n", Command.c_str(), Child.ExitCode());
}

std::vector<fs::path> Stage(const fs::path& Folder, int Count) {
  fs::create_directories(Folder);
  std::vector<fs::path> Files;
  for (int I = 0; I < Count; ++I) {
    Files.push_back(Folder / ("b" + std::to_string(I) + ".txt"));
    WriteFlushed(Files.back(), false);
  }
  ::sync();  // one flush for all, far cheaper than one per file
  return Files;
}

// Files per second for a tool run once on a subfolder "d" of a fresh folder.
double ToolOnce(int Count, const std::string& Command) {
  TTempDir Folder("bench-tool");
  Stage(Folder.Path() / "d", Count);
  const auto Start = Clock::now();
  Shell(Folder.Path(), Command);
  return Count / (Ms(Clock::now() - Start) / 1000);
}

// One rewrite for the whole batch: every file read, one file of the archive's size written and
// put in place as the store does it (flush, rename, flush of the folder), every file unlinked.
double Floor(int Count) {
  TTempDir Folder("bench-floor");
  const std::vector<fs::path> Files = Stage(Folder.Path() / "d", Count);
  const auto Start = Clock::now();
  std::string Image;
  char Buffer[4096];
  for (const fs::path& File : Files) {
    const int Fd = ::open(File.c_str(), O_RDONLY | O_CLOEXEC);
    const ssize_t Read = ::read(Fd, Buffer, sizeof Buffer);
    ::close(Fd);
    Image += File.string();
    Image.append(Buffer, static_cast<std::size_t>(std::max<ssize_t>(Read, 0)));
  }
  TFileReplacement Archive(Folder.Path() / "floor.cds");
  Archive.Write(Image.data(), Image.size());
  Archive.Commit();
  for (const fs::path& File : Files) ::unlink(File.c_str());
  return Count / (Ms(Clock::now() - Start) / 1000);
}

void Burst(int Count, bool HaveSqlite) {
  double Ours = 0;
  long Rewrites = 0, Listings = 0;
  {
    TProgramRun Run("bench-burst");
    TTempDir Scratch("bench-burst-scratch");
    Run.Start();
    Run.WaitUntilWatching();
    const std::vector<fs::path> Staged = Stage(Scratch.Path(), Count);
    TFolderCounter Counter(Run.Folder());
    const auto Start = Clock::now();
    // The counter reads as it goes: a burst queues more events than the kernel keeps.
    for (std::size_t I = 0; I < Staged.size(); ++I) {
      fs::rename(Staged[I], Run.Folder() / Staged[I].filename());
      if (I % 1000 == 0) Counter.Take();
    }
    for (const fs::path& File : Staged) {
      while (fs::exists(Run.Folder() / File.filename())) {
        Counter.Take();
        std::this_thread::sleep_for(100us);
      }
    }
    Ours = Count / (Ms(Clock::now() - Start) / 1000);
    Counter.Take();
    Rewrites = Counter.Rewrites;
    Listings = Counter.Listings;
  }
  const double Zip = ToolOnce(Count, "zip -qrm a.zip d");
  const double Sqlite = HaveSqlite ? ToolOnce(Count, "sqlite3 a.sqlar -Ac d && rm -r d") : 0;
  const double Bottom = Floor(Count);
  std::printf("burst of %d files of 1 KiB moved in: %.0f files/s (%ld rewrites, %ld listings)\n",
              Count, Ours, Rewrites, Listings);
  std::printf("  floor, one rewrite + unlinks: %.0f files/s; ours / floor %.2f (target >= 0.8)\n",
              Bottom, Ours / Bottom);
  std::printf("  zip -m once for all: %.0f files/s; ours / zip %.2f\n", Zip, Ours / Zip);
  if (HaveSqlite)
    std::printf("  sqlite3 -A once for all (+ rm): %.0f files/s; ours / sqlite3 %.2f\n", Sqlite,
                Ours / Sqlite);
  else
    std::printf("  sqlite3 -A: not installed (apt-get install sqlite3), left out\n");
}

}  // namespace

int main(int Argc, char** Argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  const int Largest = Argc > 1 ? std::atoi(Argv[1]) : 100000;
  const bool HaveSqlite = std::system("command -v sqlite3 >/dev/null 2>&1") == 0;
  Latency();
  ProcessorTime();
  for (int Count : {1000, 10000, 100000})
    if (Count <= Largest) Burst(Count, HaveSqlite);
  return 0;
}
