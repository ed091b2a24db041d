// Prints what the watcher costs a user beside what the same work costs at its floor and in two
// other programs, in one run. The main table: bursts of 1 KiB files moved in at once, on a file
// system the benchmark makes itself (ext4 on a loop device with no discard, as most desktops
// run: blocks are trimmed later, not at every unlink) and on the disk the temporary folder is on.
// Beside the program, in the same minutes and on the same file system:
// - the floor, a minimal program of our own doing exactly the safe sequence per file: the
//   listing, the lease, one read, the commit write shared by the batch with one flush, the
//   rename aside, the lease check, the unlink;
// - `zip -0 -m` then `sync` (zip flushes nothing itself), and `sqlite3 -A` then `rm`, run once
//   for all the files.
// Each row gives the wall time, the processor time per file and the peak resident memory; with
// --syscalls one more pass runs each of them under `strace -c -f` and gives the system calls per
// file (strace slows everything, so that pass gives counts, never times).
// Burst files are written in a scratch folder on the same file system and flushed once, then
// renamed in one by one, as users' programs do; the clock runs from the first rename to the
// moment the folder holds no text file and no file set aside. A second figure has the files
// in the folder already when the program starts, as the floor and the others find them.
// Linux only. Figures, not verdicts: on a shared machine, run it more than once and read ranges.
//
// Usage: watcher_bench [--full] [--sizes N,N,...] [--fs loop|disk|both] [--syscalls] [--latency]
//                      [--held N,N,...]
//   default sizes 1000,10000; --full adds 100000. --held measures what files held open cost (the
//   latency of a new file, the idle processor time) for each count given, on the file systems
//   of --fs; with no --sizes or --full, nothing else. The loop file system needs root (mount);
//   without it that part is skipped with a line saying why. --latency adds the old figures: how
//   soon a held file leaves once its writer closes it, and the processor time while idle.
// The floor is this same executable (watcher_bench --floor FOLDER BATCH), and so is the small
// launcher that measures the floor and the other programs (watcher_bench --measure ...).

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/program.h"
#include "watcher/TextFileProcessu.h"

extern char** environ;

namespace fp {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double Ms(Clock::duration D) { return std::chrono::duration<double, std::milli>(D).count(); }
double Seconds(Clock::duration D) { return std::chrono::duration<double>(D).count(); }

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

// ---------------------------------------------------------------------------------------------
// The safe floor: the least a program makes that promises what this one does (no write lost at
// any instant, nothing deleted before its bytes are durable), a batch at a time. Per file: the
// open by name without following a link, the lease set, the look at the descriptor (a regular
// file, its size under the lease), the read, the rename aside, the lease checked, the unlink;
// per batch of the program's size one append to the archive and one fdatasync. No look at the
// entry before the open, no attributes, no tracking of other users' opens, no reports. Each
// batch's text files are made durable (one syncfs) before its commit, as the program does.

int FloorMain(const char* Folder, std::size_t Batch) {
  // A broken lease would send SIGIO, which ends a process by default; the break is read with
  // F_GETLEASE, so the signal is not wanted at all, and no F_SETSIG per file is needed.
  ::signal(SIGIO, SIG_IGN);
  rlimit Limit{};
  ::getrlimit(RLIMIT_NOFILE, &Limit);
  Limit.rlim_cur = Limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &Limit);
  const int Dir = ::open(Folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int Archive =
      ::openat(Dir, "floor.cds", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (Dir < 0 || Archive < 0) return 2;
  struct THeld {
    int Fd;
    std::string Name;
  };
  std::vector<THeld> Held;
  std::string Image;
  auto Commit = [&] {
    if (Held.empty()) return;
    // The batch's text files durable before the commit that lets them go (which also covers the
    // last batch's deletions), as the program does: one syncfs for the file system.
    if (::syncfs(Dir) != 0) std::exit(3);
    if (::write(Archive, Image.data(), Image.size()) < 0 || ::fdatasync(Archive) != 0) std::exit(3);
    Image.clear();
    for (THeld& File : Held) {
      const std::string Aside = File.Name + ".floor.del";
      if (::renameat(Dir, File.Name.c_str(), Dir, Aside.c_str()) == 0) {
        if (::fcntl(File.Fd, F_GETLEASE) == F_WRLCK)
          ::unlinkat(Dir, Aside.c_str(), 0);
        else
          ::renameat(Dir, Aside.c_str(), Dir, File.Name.c_str());
      }
      ::close(File.Fd);
    }
    Held.clear();
  };
  DIR* Listing = ::fdopendir(::dup(Dir));
  char Buffer[4096];
  while (const dirent* Entry = ::readdir(Listing)) {
    const std::size_t Length = std::strlen(Entry->d_name);
    if (Length < 4 || std::strcmp(Entry->d_name + Length - 4, ".txt") != 0) continue;
    const int Fd = ::openat(Dir, Entry->d_name, O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (Fd < 0) continue;
    struct stat St;
    if (::fcntl(Fd, F_SETLEASE, F_WRLCK) != 0 || ::fstat(Fd, &St) != 0 || !S_ISREG(St.st_mode)) {
      ::close(Fd);
      continue;
    }
    const ssize_t Read = ::pread(Fd, Buffer, sizeof Buffer, 0);
    Image += Entry->d_name;
    Image.append(Buffer, static_cast<std::size_t>(std::max<ssize_t>(Read, 0)));
    Held.push_back({Fd, Entry->d_name});
    if (Held.size() == Batch) Commit();
  }
  Commit();
  ::closedir(Listing);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Children measured from outside: wall time, processor time and peak resident memory from the
// kernel's own accounting of the child and everything it waited for.

struct TUsage {
  double WallSeconds = 0;
  double CpuSeconds = 0;
  double PeakMiB = 0;
  int Status = 0;
};

pid_t Spawn(const std::vector<std::string>& Argv, const fs::path& Folder,
            const fs::path& Output = {}) {
  std::vector<char*> Pointers;
  std::vector<std::string> Copy = Argv;
  for (auto& Arg : Copy) Pointers.push_back(Arg.data());
  Pointers.push_back(nullptr);
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  posix_spawn_file_actions_addchdir_np(&Actions, Folder.c_str());
  if (!Output.empty()) {
    posix_spawn_file_actions_addopen(&Actions, STDOUT_FILENO, Output.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&Actions, STDERR_FILENO, Output.c_str(), O_WRONLY | O_APPEND,
                                     0644);
  }
  pid_t Pid = -1;
  if (posix_spawnp(&Pid, Pointers[0], &Actions, nullptr, Pointers.data(), environ) != 0) Pid = -1;
  posix_spawn_file_actions_destroy(&Actions);
  return Pid;
}

// Runs Argv in Folder and waits for it. Its peak resident memory is the largest of it and of
// what it waited for; a process made by a large one starts at that one's peak (posix_spawn
// shares the memory until the exec, and the exec keeps the old peak), so Measure runs it from a
// small launcher rather than from here.
TUsage RunMeasured(const std::vector<std::string>& Argv, const fs::path& Folder) {
  TUsage Usage;
  const auto Start = Clock::now();
  const pid_t Pid = Spawn(Argv, Folder);
  if (Pid < 0) {
    Usage.Status = -1;
    return Usage;
  }
  rusage Used{};
  int Status = 0;
  while (::wait4(Pid, &Status, 0, &Used) < 0 && errno == EINTR) {
  }
  Usage.WallSeconds = Seconds(Clock::now() - Start);
  auto Of = [](const timeval& T) {
    return static_cast<double>(T.tv_sec) + static_cast<double>(T.tv_usec) / 1e6;
  };
  Usage.CpuSeconds = Of(Used.ru_utime) + Of(Used.ru_stime);
  Usage.PeakMiB = static_cast<double>(Used.ru_maxrss) / 1024;
  Usage.Status = Status;
  return Usage;
}

std::string Self() { return fs::read_symlink("/proc/self/exe").string(); }

// The launcher: watcher_bench --measure REPORT COMMAND...; writes the figures into REPORT.
int MeasureMain(const fs::path& Report, const std::vector<std::string>& Argv) {
  const TUsage Usage = RunMeasured(Argv, fs::current_path());
  std::ofstream Out(Report);
  Out << Usage.WallSeconds << ' ' << Usage.CpuSeconds << ' ' << Usage.PeakMiB << ' ' << Usage.Status
      << '\n';
  return Out ? 0 : 1;
}

TUsage Measure(const std::vector<std::string>& Argv, const fs::path& Folder) {
  TTempDir Scratch("bench-measure");
  const fs::path Report = Scratch.Path() / "usage";
  std::vector<std::string> Launch{Self(), "--measure", Report.string()};
  Launch.insert(Launch.end(), Argv.begin(), Argv.end());
  TUsage Usage = RunMeasured(Launch, Folder);
  std::ifstream In(Report);
  if (Usage.Status != 0 ||
      !(In >> Usage.WallSeconds >> Usage.CpuSeconds >> Usage.PeakMiB >> Usage.Status))
    Usage.Status = -1;
  return Usage;
}

bool Have(const char* Tool) {
  return std::system(("command -v " + std::string(Tool) + " >/dev/null 2>&1").c_str()) == 0;
}

// The system calls counted by `strace -c` in Report: the total and the kinds that come to at
// least a tenth of a call per file.
struct TCalls {
  long Total = -1;
  std::vector<std::pair<std::string, long>> Kinds;
};

TCalls ReadCalls(const fs::path& Report) {
  TCalls Calls;
  std::ifstream In(Report);
  std::string Line;
  bool InTable = false;
  while (std::getline(In, Line)) {
    if (Line.rfind("------", 0) == 0) {
      InTable = true;
      continue;
    }
    if (!InTable) continue;
    std::istringstream Fields(Line);
    std::vector<std::string> Words;
    for (std::string Word; Fields >> Word;) Words.push_back(Word);
    if (Words.size() < 5) continue;
    const long Count = std::atol(Words[3].c_str());
    if (Words.back() == "total")
      Calls.Total = Count;
    else
      Calls.Kinds.emplace_back(Words.back(), Count);
  }
  return Calls;
}

std::string Breakdown(const TCalls& Calls, int Files) {
  std::string Text;
  char Part[64];
  for (const auto& [Name, Count] : Calls.Kinds) {
    const double PerFile = static_cast<double>(Count) / Files;
    if (PerFile < 0.1) continue;
    std::snprintf(Part, sizeof Part, "%s%s %.1f", Text.empty() ? "" : ", ", Name.c_str(), PerFile);
    Text += Part;
  }
  return Text;
}

// strace attached to a running process and all its threads, until Stop.
class TTracer {
 public:
  TTracer(unsigned long Pid, const fs::path& Report) : pid_(Pid) {
    tracer_ = Spawn({"strace", "-f", "-c", "-o", Report.string(), "-p", std::to_string(Pid)}, "/",
                    Report.string() + ".log");
    // Attached once every thread of the process names a tracer.
    for (int Tries = 0; Tries < 1000; ++Tries) {
      bool All = true;
      for (const auto& Task : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/task")) {
        std::ifstream Status(Task.path() / "status");
        std::string Line;
        while (std::getline(Status, Line))
          if (Line.rfind("TracerPid:", 0) == 0 && std::atol(Line.c_str() + 10) == 0) All = false;
      }
      if (All) break;
      std::this_thread::sleep_for(10ms);
    }
  }
  void Stop() {
    if (tracer_ <= 0) return;
    ::kill(tracer_, SIGINT);
    int Status;
    ::waitpid(tracer_, &Status, 0);
    tracer_ = -1;
  }
  ~TTracer() { Stop(); }

 private:
  unsigned long pid_;
  pid_t tracer_ = -1;
};

// ---------------------------------------------------------------------------------------------
// The program itself, watched from outside.

double ProcessorSeconds(unsigned long Pid) {
  // The threads' own clocks, in nanoseconds: /proc/PID/stat counts in ticks of 10 ms, too coarse
  // for a burst of 1,000. The program's threads live for the whole run.
  double Total = 0;
  for (const auto& Task : fs::directory_iterator("/proc/" + std::to_string(Pid) + "/task")) {
    std::ifstream In(Task.path() / "schedstat");
    double Ns = 0;
    if (In >> Ns) Total += Ns / 1e9;
  }
  return Total;
}

double PeakResidentMiB(unsigned long Pid) {
  std::ifstream In("/proc/" + std::to_string(Pid) + "/status");
  std::string Line;
  while (std::getline(In, Line))
    if (Line.rfind("VmHWM:", 0) == 0) return std::atof(Line.c_str() + 6) / 1024;
  return 0;
}

std::vector<fs::path> Stage(const fs::path& Folder, int Count) {
  fs::create_directories(Folder);
  std::vector<fs::path> Files;
  Files.reserve(static_cast<std::size_t>(Count));
  for (int I = 0; I < Count; ++I) {
    Files.push_back(Folder / ("b" + std::to_string(I) + ".txt"));
    WriteFlushed(Files.back(), false);
  }
  ::sync();  // one flush for all, far cheaper than one per file
  return Files;
}

// Whether Folder still holds a text file or a file set aside.
bool AnyLeft(const fs::path& Folder) {
  for (const auto& Entry : fs::directory_iterator(Folder)) {
    const std::string Name = Entry.path().filename().string();
    if (Name.ends_with(".txt") || Name.ends_with(".del")) return true;
  }
  return false;
}

struct TOurs {
  TUsage Usage;
  double MoveInSeconds = 0;
  TCalls Calls;
};

TOurs Ours(int Count, const fs::path& Report) {
  TOurs Result;
  TProgramRun Run("bench-burst");
  TTempDir Scratch("bench-burst-scratch");
  Run.Start();
  Run.WaitUntilWatching();
  const std::vector<fs::path> Staged = Stage(Scratch.Path(), Count);
  const auto Pid = Run.Process().Id();
  std::optional<TTracer> Tracer;
  if (!Report.empty()) Tracer.emplace(Pid, Report);
  const double CpuBefore = ProcessorSeconds(Pid);
  const auto Start = Clock::now();
  for (const fs::path& File : Staged) fs::rename(File, Run.Folder() / File.filename());
  Result.MoveInSeconds = Seconds(Clock::now() - Start);
  for (const fs::path& File : Staged)
    while (fs::exists(Run.Folder() / File.filename())) std::this_thread::sleep_for(100us);
  while (AnyLeft(Run.Folder())) std::this_thread::sleep_for(100us);
  Result.Usage.WallSeconds = Seconds(Clock::now() - Start);
  Result.Usage.CpuSeconds = ProcessorSeconds(Pid) - CpuBefore;
  Result.Usage.PeakMiB = PeakResidentMiB(Pid);
  if (Tracer) {
    Tracer->Stop();
    Result.Calls = ReadCalls(Report);
  }
  return Result;
}

// The same files already in the folder when the program starts, as the floor and the other
// programs find them: the clock runs from the name change the program answers (a probe, written
// again each second until a listing follows one) to a folder with no text file left, so that the
// bench's own renames do not share the folder's lock with the program's.
TUsage OursPresent(int Count) {
  TUsage Usage;
  TProgramRun Run("bench-present");
  const std::vector<fs::path> Staged = Stage(Run.Folder(), Count);
  Run.Start();
  const auto Pid = Run.Process().Id();
  const double CpuBefore = ProcessorSeconds(Pid);
  // The worker opens the folder to list it: the probe it answers is the last one written
  // before such an open. Start-up opens the folder too (the lock, the look for stale
  // temporary files), which is over before the probes begin.
  const int Watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  inotify_add_watch(Watch, Run.Folder().c_str(), IN_OPEN | IN_ONLYDIR);
  auto Listings = [Watch] {
    long Seen = 0;
    alignas(inotify_event) char Buffer[65536];
    for (ssize_t Read; (Read = ::read(Watch, Buffer, sizeof Buffer)) > 0;)
      for (ssize_t At = 0; At < Read;) {
        inotify_event Event;
        std::memcpy(&Event, Buffer + At, sizeof Event);
        if ((Event.mask & IN_ISDIR) && Event.len == 0) ++Seen;
        At += static_cast<ssize_t>(sizeof(inotify_event) + Event.len);
      }
    return Seen;
  };
  std::this_thread::sleep_for(200ms);
  Listings();
  auto Start = Clock::now();
  for (int Probe = 0;; ++Probe) {
    Start = Clock::now();
    Run.Write("probe" + std::to_string(Probe) + ".txt", "");
    bool Listed = false;
    for (int Wait = 0; Wait < 1000 && !Listed; ++Wait) {
      Listed = Listings() > 0;
      if (!Listed) std::this_thread::sleep_for(1ms);
    }
    if (Listed) break;
  }
  ::close(Watch);
  // Name by name first, as for the files moved in: a listing of the whole folder every 100 µs
  // would hold the folder's lock against the program's renames and deletions (a listing shares
  // it, a rename or deletion needs it alone) and made this run look twice as slow as it is.
  for (const fs::path& File : Staged)
    while (fs::exists(File)) std::this_thread::sleep_for(100us);
  while (AnyLeft(Run.Folder())) std::this_thread::sleep_for(100us);
  Usage.WallSeconds = Seconds(Clock::now() - Start);
  Usage.CpuSeconds = ProcessorSeconds(Pid) - CpuBefore;
  Usage.PeakMiB = PeakResidentMiB(Pid);
  return Usage;
}

// A command run once on Count files staged in the subfolder "d" of a fresh folder.
TUsage Tool(int Count, const std::vector<std::string>& Argv, const fs::path& Report = {}) {
  TTempDir Folder("bench-tool");
  Stage(Folder.Path() / "d", Count);
  std::vector<std::string> Command = Argv;
  if (!Report.empty())
    Command.insert(Command.begin(), {"strace", "-f", "-c", "-o", Report.string()});
  return Measure(Command, Folder.Path());
}

const std::vector<std::string> ZipCommand{"sh", "-c", "zip -0 -q -r -m a.zip d && sync"};
const std::vector<std::string> SqliteCommand{"sh", "-c", "sqlite3 a.sqlar -Ac d && rm -r d"};

std::vector<std::string> FloorCommand() {
  return {Self(), "--floor", "d", std::to_string(TTextFileProcessor::DefaultBatchLimit())};
}

struct TRow {
  int Files = 0;
  TOurs Ours;
  TUsage Present, Floor, Zip, Sqlite;
  TCalls FloorCalls, ZipCalls, SqliteCalls;
};

void PrintHeader(const std::string& Where) {
  std::printf(
      "\n%s\n"
      "%8s | %9s %7s %6s %6s | %9s %6s | %9s %6s | %9s %6s | %s\n",
      Where.c_str(), "files", "ours s", "µs cpu", "MiB", "in s", "floor s", "ratio", "zip s",
      "ratio", "sqlite s", "ratio", "floor/ours; zip/ours, sqlite/ours: >1 means ours is ahead");
}

void PrintRow(const TRow& Row, bool HaveZip, bool HaveSqlite) {
  const double Ours = Row.Ours.Usage.WallSeconds;
  auto Cell = [&](const TUsage& U, bool Have) {
    char Text[64];
    if (!Have || U.Status != 0)
      std::snprintf(Text, sizeof Text, "%9s %6s", "-", "-");
    else
      std::snprintf(Text, sizeof Text, "%9.3f %6.2f", U.WallSeconds, U.WallSeconds / Ours);
    return std::string(Text);
  };
  std::printf("%8d | %9.3f %7.1f %6.1f %6.3f | %s | %s | %s\n", Row.Files, Ours,
              Row.Ours.Usage.CpuSeconds * 1e6 / Row.Files, Row.Ours.Usage.PeakMiB,
              Row.Ours.MoveInSeconds, Cell(Row.Floor, true).c_str(), Cell(Row.Zip, HaveZip).c_str(),
              Cell(Row.Sqlite, HaveSqlite).c_str());
  std::printf(
      "%8s   already present: ours %.3f s, %.1f µs cpu, %.1f MiB; floor/ours %.2f, zip/ours %.2f, "
      "sqlite3/ours %.2f\n",
      "", Row.Present.WallSeconds, Row.Present.CpuSeconds * 1e6 / Row.Files, Row.Present.PeakMiB,
      Row.Floor.WallSeconds / Row.Present.WallSeconds,
      Row.Zip.WallSeconds / Row.Present.WallSeconds,
      Row.Sqlite.WallSeconds / Row.Present.WallSeconds);
  std::printf(
      "%8s   processor µs per file: floor %.1f, zip %.1f, sqlite3 %.1f; peak MiB: floor "
      "%.1f, zip %.1f, sqlite3 %.1f\n",
      "", Row.Floor.CpuSeconds * 1e6 / Row.Files, Row.Zip.CpuSeconds * 1e6 / Row.Files,
      Row.Sqlite.CpuSeconds * 1e6 / Row.Files, Row.Floor.PeakMiB, Row.Zip.PeakMiB,
      Row.Sqlite.PeakMiB);
}

void PrintCalls(const char* Who, const TCalls& Calls, int Files) {
  if (Calls.Total < 0) {
    std::printf("%8s   %-8s system calls: not counted\n", "", Who);
    return;
  }
  std::printf("%8s   %-8s %.1f system calls per file (%s)\n", "", Who,
              static_cast<double>(Calls.Total) / Files, Breakdown(Calls, Files).c_str());
}

void Bursts(const std::string& Where, const std::vector<int>& Sizes, bool CountCalls) {
  const bool HaveZip = Have("zip"), HaveSqlite = Have("sqlite3");
  const bool HaveStrace = Have("strace");
  PrintHeader(Where + ": 1 KiB files, times in seconds, ours in = the bench's own renames");
  if (!HaveZip) std::printf("  zip: not installed (apt-get install zip), left out\n");
  if (!HaveSqlite) std::printf("  sqlite3: not installed (apt-get install sqlite3), left out\n");
  for (const int Count : Sizes) {
    TRow Row;
    Row.Files = Count;
    // One after the other, in the same minutes.
    Row.Ours = Ours(Count, {});
    Row.Present = OursPresent(Count);
    Row.Floor = Tool(Count, FloorCommand());
    if (HaveZip) Row.Zip = Tool(Count, ZipCommand);
    if (HaveSqlite) Row.Sqlite = Tool(Count, SqliteCommand);
    PrintRow(Row, HaveZip, HaveSqlite);
    if (!CountCalls) continue;
    if (!HaveStrace) {
      std::printf("%8s   system calls: strace is not installed (apt-get install strace)\n", "");
      continue;
    }
    TTempDir Reports("bench-strace");
    const TOurs Traced = Ours(Count, Reports.Path() / "ours");
    PrintCalls("ours", Traced.Calls, Count);
    Tool(Count, FloorCommand(), Reports.Path() / "floor");
    PrintCalls("floor", ReadCalls(Reports.Path() / "floor"), Count);
    if (HaveZip) {
      Tool(Count, ZipCommand, Reports.Path() / "zip");
      PrintCalls("zip", ReadCalls(Reports.Path() / "zip"), Count);
    }
    if (HaveSqlite) {
      Tool(Count, SqliteCommand, Reports.Path() / "sqlite");
      PrintCalls("sqlite3", ReadCalls(Reports.Path() / "sqlite"), Count);
    }
  }
}

// The loop file system mounted, for the exits that run no destructor: a signal, std::exit, an
// exception nobody catches. Plain arrays, as a signal handler may read nothing else.
char MountedAt[4096] = "", MountedImage[4096] = "", MountedFolder[4096] = "";

void UnmountNow() {
  if (!MountedAt[0]) return;
  // Lazy: whatever still runs in it (a program the bench started) keeps it until it ends, and
  // the loop device, attached with autoclear by mount, goes with the last user.
  ::umount2(MountedAt, MNT_DETACH);
  ::rmdir(MountedAt);
  if (MountedImage[0]) ::unlink(MountedImage);
  if (MountedFolder[0]) ::rmdir(MountedFolder);
  MountedAt[0] = MountedImage[0] = MountedFolder[0] = '\0';
}

extern "C" void UnmountOnSignal(int Signal) {
  UnmountNow();
  ::signal(Signal, SIG_DFL);
  ::raise(Signal);
}

void UnmountOnEveryExit() {
  static bool Installed = false;
  if (Installed) return;
  Installed = true;
  std::atexit(UnmountNow);
  for (const int Signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT, SIGSEGV, SIGBUS})
    ::signal(Signal, UnmountOnSignal);
  std::set_terminate([] {
    UnmountNow();
    std::abort();
  });
}

// An ext4 of our own on a loop device, mounted with no discard, for as long as it lives.
class TLoopFileSystem {
 public:
  explicit TLoopFileSystem(std::uint64_t Bytes) : dir_("bench-loop") {
    image_ = dir_.Path() / "fs.img";
    mount_ = dir_.Path() / "mnt";
    fs::create_directories(mount_);
    if (::geteuid() != 0) {
      why_ = "mounting needs root";
      return;
    }
    const std::string Quiet = " >/dev/null 2>&1";
    if (std::system(("truncate -s " + std::to_string(Bytes) + " '" + image_.string() + "'" + Quiet)
                        .c_str()) != 0 ||
        std::system(
            ("mkfs.ext4 -q -F -N 400000 -E nodiscard '" + image_.string() + "'" + Quiet).c_str()) !=
            0) {
      why_ = "truncate or mkfs.ext4 failed";
      return;
    }
    if (std::system(
            ("mount -o loop,nodiscard '" + image_.string() + "' '" + mount_.string() + "'" + Quiet)
                .c_str()) != 0) {
      why_ = "mount -o loop failed (no loop device here?)";
      return;
    }
    mounted_ = true;
    UnmountOnEveryExit();
    std::snprintf(MountedAt, sizeof MountedAt, "%s", mount_.c_str());
    std::snprintf(MountedImage, sizeof MountedImage, "%s", image_.c_str());
    std::snprintf(MountedFolder, sizeof MountedFolder, "%s", dir_.Path().c_str());
  }
  ~TLoopFileSystem() {
    if (!mounted_) return;
    // Unmounted before the folder is removed, so that the removal never walks into it.
    if (std::system(("umount '" + mount_.string() + "' 2>/dev/null").c_str()) != 0)
      ::umount2(mount_.c_str(), MNT_DETACH);
    MountedAt[0] = MountedImage[0] = MountedFolder[0] = '\0';
  }
  bool Ready() const { return mounted_; }
  const std::string& Why() const { return why_; }
  const fs::path& Mount() const { return mount_; }

 private:
  TTempDir dir_;
  fs::path image_, mount_;
  bool mounted_ = false;
  std::string why_;
};

// ---------------------------------------------------------------------------------------------
// --latency: how soon a held file goes once let go, and the processor time while idle.

// Spins briefly between looks: the figure measured is a few milliseconds.
void AwaitGone(const fs::path& Path) {
  while (fs::exists(Path)) std::this_thread::sleep_for(100us);
}

// Counts the listings the program makes from outside: each opens the folder itself (IN_OPEN on
// the watched folder, with no name).
class TListingCounter {
 public:
  explicit TListingCounter(const fs::path& Folder) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    inotify_add_watch(fd_, Folder.c_str(), IN_OPEN | IN_ONLYDIR);
  }
  ~TListingCounter() { ::close(fd_); }
  void Take() {
    alignas(inotify_event) char Buffer[65536];
    for (;;) {
      const ssize_t Read = ::read(fd_, Buffer, sizeof Buffer);
      if (Read <= 0) return;
      for (ssize_t At = 0; At < Read;) {
        inotify_event Event;
        std::memcpy(&Event, Buffer + At, sizeof Event);
        if ((Event.mask & IN_OPEN) && (Event.mask & IN_ISDIR) && Event.len == 0) ++Listings;
        At += static_cast<ssize_t>(sizeof(inotify_event) + Event.len);
      }
    }
  }
  void Reset() {
    Take();
    Listings = 0;
  }
  long Listings = 0;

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
  TListingCounter Counter(Run.Folder());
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

// --held: what files held open by their writers cost the rest. For each count, that many files
// are moved in while this process keeps them open, and once the program's looks at them are
// over, new 1 KiB files are moved in one at a time: the median time from the rename to the
// file gone, then the processor ticks and listings over 10 s with nothing else happening.
void HeldFiles(const std::vector<int>& Counts) {
  rlimit Limit{};
  ::getrlimit(RLIMIT_NOFILE, &Limit);
  Limit.rlim_cur = Limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &Limit);
  const long PerSecond = sysconf(_SC_CLK_TCK);
  std::printf("\nheld files: a new 1 KiB file moved in -> gone, and the idle program\n");
  std::printf("%8s | %9s %9s | %s\n", "held", "median ms", "p95 ms", "idle over 10 s");
  std::vector<double> Medians;
  for (const int Count : Counts) {
    TProgramRun Run("bench-held");
    TTempDir Scratch("bench-held-scratch");
    Run.Start();
    Run.WaitUntilWatching();
    const auto Pid = Run.Process().Id();
    TListingCounter Counter(Run.Folder());
    std::vector<int> Writers;
    for (int I = 0; I < Count; ++I) {
      const fs::path Staged = Scratch.Path() / ("held" + std::to_string(I) + ".txt");
      const int Fd = ::open(Staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (Fd < 0 || ::write(Fd, Kilobyte.data(), Kilobyte.size()) < 0) {
        std::perror("held file");
        std::exit(1);
      }
      fs::rename(Staged, Run.Folder() / Staged.filename());
      Writers.push_back(Fd);
    }
    // Settled: no listing for longer than the longest pause of the program's looks.
    for (int Quiet = 0, Waited = 0; Quiet < 15 && Waited < 600; ++Waited) {
      Counter.Reset();
      std::this_thread::sleep_for(100ms);
      Counter.Take();
      Quiet = Counter.Listings == 0 ? Quiet + 1 : 0;
    }
    std::vector<double> Samples;
    for (int I = 0; I < 100; ++I) {
      const fs::path Staged = Scratch.Path() / "new.txt", File = Run.Folder() / "new.txt";
      WriteFlushed(Staged);
      const auto Start = Clock::now();
      fs::rename(Staged, File);
      AwaitGone(File);
      Samples.push_back(Ms(Clock::now() - Start));
      std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(1s);  // whatever the last file brought is over
    Counter.Reset();
    const long Before = ProcessorTicks(Pid);
    std::this_thread::sleep_for(10s);
    const long Ticks = ProcessorTicks(Pid) - Before;
    Counter.Take();
    const TStats Stats = StatsOf(Samples);
    Medians.push_back(Stats.Median);
    std::printf("%8d | %9.1f %9.1f | %ld ticks (%.2f %% of one core), %ld listings%s\n", Count,
                Stats.Median, Stats.P95, Ticks,
                100.0 * static_cast<double>(Ticks) / (10.0 * static_cast<double>(PerSecond)),
                Counter.Listings,
                Medians.size() > 1 ? (", " + std::to_string(Stats.Median / Medians.front()) +
                                      "x the first row's median")
                                         .c_str()
                                   : "");
    Run.RequestClose();
    Run.WaitForExit();
    for (const int Fd : Writers) ::close(Fd);
  }
}

}  // namespace

int Run(int Argc, char** Argv);

}  // namespace fp

using namespace fp;

// Whatever fails, the stack is unwound, so that the loop file system is unmounted and its
// folder removed.
int main(int Argc, char** Argv) {
  try {
    return Run(Argc, Argv);
  } catch (const std::exception& Error) {
    std::fprintf(stderr, "watcher_bench: %s\n", Error.what());
  } catch (...) {
    std::fprintf(stderr, "watcher_bench: failed\n");
  }
  return 1;
}

namespace fp {

int Run(int Argc, char** Argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::vector<std::string> Args(Argv + 1, Argv + Argc);
  if (Args.size() > 2 && Args[0] == "--measure")
    return MeasureMain(Args[1], std::vector<std::string>(Args.begin() + 2, Args.end()));
  if (Args.size() == 3 && Args[0] == "--floor")
    return FloorMain(Args[1].c_str(), static_cast<std::size_t>(std::atol(Args[2].c_str())));
  std::vector<int> Sizes{1000, 10000};
  std::string Where = "both";
  bool CountCalls = false, WithLatency = false;
  std::vector<int> Held;
  bool SizesGiven = false;
  for (std::size_t I = 0; I < Args.size(); ++I) {
    if (Args[I] == "--full") {
      Sizes = {1000, 10000, 100000};
      SizesGiven = true;
    } else if (Args[I] == "--sizes" && I + 1 < Args.size()) {
      Sizes.clear();
      SizesGiven = true;
      std::istringstream List(Args[++I]);
      for (std::string Size; std::getline(List, Size, ',');) Sizes.push_back(std::stoi(Size));
    } else if (Args[I] == "--fs" && I + 1 < Args.size()) {
      Where = Args[++I];
    } else if (Args[I] == "--syscalls") {
      CountCalls = true;
    } else if (Args[I] == "--latency") {
      WithLatency = true;
    } else if (Args[I] == "--held" && I + 1 < Args.size()) {
      std::istringstream List(Args[++I]);
      for (std::string Count; std::getline(List, Count, ',');) Held.push_back(std::stoi(Count));
    } else {
      std::fprintf(stderr,
                   "usage: watcher_bench [--full] [--sizes N,N,...] [--fs loop|disk|both] "
                   "[--syscalls] [--latency] [--held N,N,...]\n");
      return 2;
    }
  }
  // --held with no --sizes: only the held files' figures, on the file systems of --fs.
  const bool HeldOnly = !Held.empty() && !SizesGiven;
  if (WithLatency) {
    Latency();
    ProcessorTime();
  }
  if (Where == "loop" || Where == "both") {
    // Room for the largest burst twice over (staged files, the archive, zip's copy).
    const int Largest = *std::max_element(Sizes.begin(), Sizes.end());
    TLoopFileSystem Loop(std::max<std::uint64_t>(1ull << 30, 20ull * 1024 * Largest));
    if (!Loop.Ready()) {
      std::printf("\next4 on a loop device, no discard: skipped: %s\n", Loop.Why().c_str());
    } else {
      const char* Before = std::getenv("TMPDIR");
      const std::string Saved = Before ? Before : "";
      ::setenv("TMPDIR", Loop.Mount().c_str(), 1);
      if (!Held.empty()) HeldFiles(Held);
      if (!HeldOnly)
        Bursts("ext4 on a loop device, mounted nodiscard, made by the bench", Sizes, CountCalls);
      if (Before)
        ::setenv("TMPDIR", Saved.c_str(), 1);
      else
        ::unsetenv("TMPDIR");
    }
  }
  if (Where == "disk" || Where == "both") {
    const fs::path Temp = fs::temp_directory_path();
    std::string Options = "?";
    {
      std::FILE* Pipe =
          ::popen(("findmnt -no FSTYPE,OPTIONS -T '" + Temp.string() + "'").c_str(), "r");
      char Line[512];
      if (Pipe && std::fgets(Line, sizeof Line, Pipe)) {
        Options = Line;
        while (!Options.empty() && Options.back() == '\n') Options.pop_back();
      }
      if (Pipe) ::pclose(Pipe);
    }
    if (!Held.empty()) {
      std::printf("\nthe disk of %s (%s):", Temp.c_str(), Options.c_str());
      HeldFiles(Held);
    }
    if (!HeldOnly) Bursts("the disk of " + Temp.string() + " (" + Options + ")", Sizes, CountCalls);
  }
  return 0;
}

}  // namespace fp
