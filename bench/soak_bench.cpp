// Soak: the real program (copied into a folder of its own, without a window) is killed at
// random moments of a lasting burst of writes and started again each time, then the last one
// drains the folder. Prints what a user would count afterwards: the files lost, the files whose
// archive record is older than their last content, the temporary files left and the archive's
// verdict. A second mode prints the processor time the program takes while a fault lasts (a
// read-only archive). Linux only: it reads /proc. Figures, not verdicts.
//
// Usage: soak_bench [KILLS]       kills at random moments (default 1000), then drains
//        soak_bench cpu [SECONDS]  processor time under a read-only archive (default 10 s)

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/program.h"

namespace fp {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t MaxSize = 2u << 20;
constexpr int FastWriters = 2;
constexpr int SlowWriters = 2;
constexpr int NamesPerWriter = 24;

// The content of one version of one file: a header that names it, then bytes derived from it,
// so that any content found later tells which write it came from.
std::string ContentOf(const std::string& Name, int Version, std::size_t Size) {
  std::string Header = Name + "#" + std::to_string(Version) + "#" + std::to_string(Size) + "\n";
  std::string Bytes = Header.substr(0, std::min(Size, Header.size()));
  std::mt19937 Fill(static_cast<unsigned>(std::hash<std::string>{}(Header)));
  while (Bytes.size() < Size) Bytes.push_back(static_cast<char>('a' + Fill() % 26));
  return Bytes;
}

// Mostly small files, now and then one of up to 2 MiB, so that the archive stays a size a
// thousand restarts can read.
std::size_t RandomSize(std::mt19937& Random) {
  const double U = std::uniform_real_distribution<double>(0, 1)(Random);
  return static_cast<std::size_t>(static_cast<double>(MaxSize) * U * U * U * U);
}

struct TWritten {
  int Version = 0;
  std::size_t Size = 0;
};

// What was written, by name; each name belongs to one writer, so its versions are in order.
class TModel {
 public:
  void Record(const std::string& Name, int Version, std::size_t Size) {
    std::lock_guard Guard(lock_);
    Last_[Name] = {Version, Size};
    ++Writes_;
  }
  std::map<std::string, TWritten> Last() const {
    std::lock_guard Guard(lock_);
    return Last_;
  }
  long Writes() const {
    std::lock_guard Guard(lock_);
    return Writes_;
  }

 private:
  mutable std::mutex lock_;
  std::map<std::string, TWritten> Last_;
  long Writes_ = 0;
};

// Writes whole files in one go: new names and rewrites of the same path.
void FastWriter(const fs::path& Folder, int Id, TModel& Model, const std::atomic<bool>& Stop) {
  std::mt19937 Random(static_cast<unsigned>(1000 + Id));
  std::vector<int> Versions(NamesPerWriter, 0);
  while (!Stop) {
    const int Index = static_cast<int>(Random() % NamesPerWriter);
    const std::string Name = "fast" + std::to_string(Id) + "_" + std::to_string(Index) + ".txt";
    const int Version = ++Versions[static_cast<std::size_t>(Index)];
    const std::size_t Size = RandomSize(Random);
    {
      std::ofstream Out(Folder / Name, std::ios::binary | std::ios::trunc);
      Out << ContentOf(Name, Version, Size);
    }
    Model.Record(Name, Version, Size);
    std::this_thread::sleep_for(std::chrono::milliseconds(Random() % 20));
  }
}

// Appends to one open descriptor over a while, the way a log or a slow download grows.
void SlowWriter(const fs::path& Folder, int Id, TModel& Model, const std::atomic<bool>& Stop) {
  std::mt19937 Random(static_cast<unsigned>(2000 + Id));
  std::vector<int> Versions(NamesPerWriter, 0);
  while (!Stop) {
    const int Index = static_cast<int>(Random() % NamesPerWriter);
    const std::string Name = "slow" + std::to_string(Id) + "_" + std::to_string(Index) + ".txt";
    const int Version = ++Versions[static_cast<std::size_t>(Index)];
    const std::size_t Size = RandomSize(Random);
    const std::string Content = ContentOf(Name, Version, Size);
    {
      std::ofstream Out(Folder / Name, std::ios::binary | std::ios::trunc);
      const std::size_t Pieces = 1 + Random() % 8;
      for (std::size_t At = 0, Piece = 0; Piece < Pieces; ++Piece) {
        const std::size_t End = Piece + 1 == Pieces ? Size : Size * (Piece + 1) / Pieces;
        Out.write(Content.data() + At, static_cast<std::streamsize>(End - At));
        Out.flush();
        At = End;
        std::this_thread::sleep_for(std::chrono::milliseconds(Random() % 60));
      }
    }
    Model.Record(Name, Version, Size);
  }
}

int CountTemporaries(const fs::path& Folder) {
  int Count = 0;
  for (const auto& Entry : fs::directory_iterator(Folder)) {
    const std::string Name = Entry.path().filename().string();
    if (Name.rfind("HoldText.cds.", 0) == 0 && Name.size() > 4 &&
        Name.compare(Name.size() - 4, 4, ".tmp") == 0)
      ++Count;
  }
  return Count;
}

int CountTextFiles(const fs::path& Folder) {
  int Count = 0;
  for (const auto& Entry : fs::directory_iterator(Folder))
    if (Entry.path().extension() == ".txt") ++Count;
  return Count;
}

// The version a found content came from: -1 when it is no whole version of Name.
int VersionIn(const std::string& Name, const std::string& Bytes) {
  const auto Line = Bytes.find('\n');
  const std::string Header = Bytes.substr(0, Line);
  const auto First = Header.find('#'), Second = Header.rfind('#');
  if (Line == std::string::npos || First == std::string::npos || First == Second ||
      Header.substr(0, First) != Name)
    return -1;
  const int Version = std::atoi(Header.substr(First + 1, Second - First - 1).c_str());
  const auto Size = static_cast<std::size_t>(std::atoll(Header.substr(Second + 1).c_str()));
  return ContentOf(Name, Version, Size) == Bytes ? Version : -1;
}

int Soak(int Kills) {
  TProgramRun Run("soak");
  TTempDir Extracted("soak-extracted");
  TModel Model;
  std::atomic<bool> Stop{false};
  std::vector<std::thread> Writers;
  for (int Id = 0; Id < FastWriters; ++Id)
    Writers.emplace_back(FastWriter, Run.Folder(), Id, std::ref(Model), std::cref(Stop));
  for (int Id = 0; Id < SlowWriters; ++Id)
    Writers.emplace_back(SlowWriter, Run.Folder(), Id, std::ref(Model), std::cref(Stop));

  std::mt19937 Random(7);
  int MostTemporaries = 0, SecondInstances = 0;
  const auto Began = Clock::now();
  for (int Kill = 1; Kill <= Kills; ++Kill) {
    Run.Start();
    if (Run.Errors().find("already watching") != std::string::npos) ++SecondInstances;
    std::this_thread::sleep_for(std::chrono::milliseconds(Random() % 400));
    Run.Process().Kill();
    if (!Run.WaitForExit(60s)) {
      std::fprintf(stderr, "the program did not end after SIGKILL\n");
      return 1;
    }
    MostTemporaries = std::max(MostTemporaries, CountTemporaries(Run.Folder()));
    if (Kill % 100 == 0)
      std::fprintf(stderr, "%d kills, %ld writes, %.0f s\n", Kill, Model.Writes(),
                   std::chrono::duration<double>(Clock::now() - Began).count());
  }
  Stop = true;
  for (auto& Writer : Writers) Writer.join();

  // The last one runs until the folder holds no text file, then closes as a user would. The
  // worker looks at the folder on a name change only, so the probes of WaitUntilWatching also
  // start the collection of what the killed runs left.
  Run.Start();
  Run.WaitUntilWatching();
  const bool Drained = WaitUntil([&] { return CountTextFiles(Run.Folder()) == 0; }, 120s);
  Run.RequestClose();
  const auto Exit = Run.WaitForExit(120s);
  const int TemporariesLeft = CountTemporaries(Run.Folder());

  std::string VerifyOut;
  const int Verify = Run.Holdtext({"verify", Run.Archive().string()}, &VerifyOut);
  Run.Holdtext({"extract", Run.Archive().string(), "-o", Extracted.Path().string(), "--force"});

  int Lost = 0, Stale = 0, Left = 0, Intact = 0;
  const auto Last = Model.Last();
  for (const auto& [Name, Written] : Last) {
    const fs::path InFolder = Run.Folder() / Name;
    int InFolderVersion = 0;
    // Compared whole: a content shorter than its header tells no version.
    const std::string Final = ContentOf(Name, Written.Version, Written.Size);
    if (fs::exists(InFolder)) {
      ++Left;
      const std::string Bytes = ReadWhole(InFolder);
      if (Bytes == Final) continue;
      InFolderVersion = VersionIn(Name, Bytes);
    }
    // Extracted under the exact name each record keeps.
    const fs::path Record = Extracted.Path() / Name;
    const std::string Archived = fs::exists(Record) ? ReadWhole(Record) : std::string();
    const int Found = fs::exists(Record) ? VersionIn(Name, Archived) : -1;
    if (fs::exists(Record) && Archived == Final) {
      ++Intact;
      continue;
    }
    if (Found > 0 && Found < Written.Version)
      ++Stale;
    else
      ++Lost;
    std::fprintf(stderr, "%s: %s, last version %d (%zu bytes), archive holds %d, folder %d\n",
                 Found > 0 ? "stale" : "lost", Name.c_str(), Written.Version, Written.Size, Found,
                 InFolderVersion);
  }
  if (!Drained) std::fprintf(stderr, "the last run said:\n%s", Run.Errors().c_str());

  std::printf("kills                          %d (%.0f s)\n", Kills,
              std::chrono::duration<double>(Clock::now() - Began).count());
  std::printf("files written                  %ld (%zu names)\n", Model.Writes(), Last.size());
  std::printf("lost                           %d\n", Lost);
  std::printf("stale versions                 %d\n", Stale);
  std::printf("last contents in the archive   %d\n", Intact);
  std::printf("left in the folder             %d%s\n", Left, Drained ? "" : " (did not drain)");
  std::printf("temp files left                %d (at most %d after a kill)\n", TemporariesLeft,
              MostTemporaries);
  std::printf("starts refused as a second     %d\n", SecondInstances);
  std::printf("last run's exit code           %s\n",
              Exit ? std::to_string(*Exit).c_str() : "did not end");
  std::printf("archive verdict                %s\n", Verify == 0 ? "sound" : "DAMAGED");
  return 0;
}

int CpuUnderFault(int Seconds) {
  TProgramRun Run("soak-cpu");
  Run.Start();
  if (!Run.WaitUntilWatching()) {
    std::fprintf(stderr, "the program did not start watching: %s\n", Run.Errors().c_str());
    return 1;
  }
  // Owner-only read: the program refuses to replace a read-only archive, root included.
  fs::permissions(Run.Archive(),
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  Run.Write("stuck.txt", "cannot be archived while the archive is read-only");
  WaitUntil([&] { return Run.Errors().find("stuck.txt") != std::string::npos; }, 30s);
  const unsigned long Pid = Run.Process().Id();
  const long Ticks = sysconf(_SC_CLK_TCK);
  const long Before = ProcessorTicks(Pid);
  const auto Start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(Seconds));
  const long After = ProcessorTicks(Pid);
  const double Wall = std::chrono::duration<double>(Clock::now() - Start).count();
  std::size_t Reports = 0;
  for (const char C : Run.Errors()) Reports += C == '\n';
  std::printf("processor time under a read-only archive: %.4f s per s over %.1f s\n",
              static_cast<double>(After - Before) / static_cast<double>(Ticks) / Wall, Wall);
  std::printf("lines on standard error: %zu; stuck.txt still there: %s\n", Reports,
              fs::exists(Run.Folder() / "stuck.txt") ? "yes" : "no");
  fs::permissions(Run.Archive(), fs::perms::owner_write, fs::perm_options::add);
  Run.RequestClose();
  Run.WaitForExit();
  return 0;
}

}  // namespace

}  // namespace fp

using namespace fp;

int main(int Argc, char** Argv) {
  if (Argc > 1 && std::string(Argv[1]) == "cpu")
    return CpuUnderFault(Argc > 2 ? std::max(1, std::atoi(Argv[2])) : 10);
  return Soak(Argc > 1 ? std::max(1, std::atoi(Argv[1])) : 1000);
}
