// What one store of a 1 KiB text file costs, for archives of 100, 10,000 and 100,000 records of
// 1 KiB and of 100 MiB (and, with --big, 1 GiB) in records of 1 MiB: a new key (one append and
// one flush) and a replacement (the append and its flush, then the erase of the old record, which
// is not flushed on its own), beside the floor measured in the same run: appending the same
// number of bytes to a file, flushing it (fdatasync; FlushFileBuffers) and deleting a small file,
// which is what a store cannot do without. Also the peak of heap memory during one store, counted
// by replacing the global operator new, and (Linux) the peak resident size of a process that stores
// a 500 MiB file (--rss runs that alone), and the heap an open archive of 100,000 records of 100
// bytes holds per record once a store has built its key index (--rows runs that alone).
//
// Usage: archive_bench [--big] [FOLDER]   (default: the system's temporary folder)
//        archive_bench --rss [FOLDER]
//        archive_bench --rows [FOLDER]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "archive/TextArchive.h"
#include "format/crc32c.h"
#include "platform/archivestore.h"
#include "platform/dataset.h"
#include "platform/files.h"
#include "platform/storage.h"

namespace fp {

// --- Heap accounting ------------------------------------------------------------------------

namespace {

std::atomic<std::size_t> HeapNow{0}, HeapPeak{0};
// Room before each block for its size, keeping the block aligned for any type.
constexpr std::size_t Header = alignof(std::max_align_t) > sizeof(std::size_t)
                                   ? alignof(std::max_align_t)
                                   : sizeof(std::size_t);

void* Allocate(std::size_t Size) {
  void* Block = std::malloc(Size + Header);
  if (!Block) throw std::bad_alloc();
  *static_cast<std::size_t*>(Block) = Size;
  const std::size_t Now = HeapNow += Size;
  std::size_t Peak = HeapPeak.load();
  while (Now > Peak && !HeapPeak.compare_exchange_weak(Peak, Now)) {
  }
  return static_cast<char*>(Block) + Header;
}

void Free(void* Pointer) noexcept {
  if (!Pointer) return;
  void* Block = static_cast<char*>(Pointer) - Header;
  HeapNow -= *static_cast<std::size_t*>(Block);
  std::free(Block);
}

}  // namespace

}  // namespace fp

using namespace fp;

void* operator new(std::size_t Size) { return Allocate(Size); }
void* operator new[](std::size_t Size) { return Allocate(Size); }
void operator delete(void* Pointer) noexcept { Free(Pointer); }
void operator delete[](void* Pointer) noexcept { Free(Pointer); }
void operator delete(void* Pointer, std::size_t) noexcept { Free(Pointer); }
void operator delete[](void* Pointer, std::size_t) noexcept { Free(Pointer); }

namespace fp {

// --- The measurement ------------------------------------------------------------------------

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Milliseconds(Clock::duration Duration) {
  return std::chrono::duration<double, std::milli>(Duration).count();
}

double Median(std::vector<double> Values) {
  std::sort(Values.begin(), Values.end());
  const std::size_t Middle = Values.size() / 2;
  return Values.size() % 2 ? Values[Middle] : (Values[Middle - 1] + Values[Middle]) / 2;
}

void WriteText(const fs::path& Path, const std::string& Content) {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out << Content;
}

// A file of Size bytes, written in pieces.
void WriteLarge(const fs::path& Path, std::uint64_t Size) {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  const std::string Piece(1 << 20, 'p');
  for (std::uint64_t Done = 0; Done < Size; Done += Piece.size())
    Out.write(Piece.data(),
              static_cast<std::streamsize>(std::min<std::uint64_t>(Piece.size(), Size - Done)));
}

// An archive of Records records of RecordSize bytes each, written through the dataset; every
// record's contents stream from one held file, so that building it takes little memory.
void MakeArchive(const fs::path& Folder, int Records, std::uint64_t RecordSize) {
  const fs::path Filler = Folder / "filler.bin";
  WriteLarge(Filler, RecordSize);
  {
    const auto Held = TExclusiveFile::Open(Filler);
    TClientDataSet DataSet;
    DataSet.FileName = Folder / ArchiveFileName;
    DefineArchiveFields(DataSet.FieldDefs);
    DataSet.CreateDataSet();
    for (int I = 0; I < Records; ++I) {
      DataSet.Insert();
      DataSet.Fields[KeyField].SetAsString("/BENCH/FILLER/FILE" + std::to_string(I) + ".TXT");
      DataSet.Fields[ContentsField].AsBlobField().LoadFromFile(*Held);
      DataSet.Post();
    }
    DataSet.SaveToFile();
    DataSet.Close();
  }
  fs::remove(Filler);
}

// Appends Bytes to an open file, flushes it and deletes a small file: the least a durable store
// of those bytes costs.
double FloorOnce(TArchiveFile& File, const std::vector<std::uint8_t>& Bytes, const fs::path& Other,
                 const std::string& Text) {
  WriteText(Other, Text);
  const auto Start = Clock::now();
  File.WriteAt(File.Size(), Bytes.data(), Bytes.size());
  File.Flush();
  fs::remove(Other);
  return Milliseconds(Clock::now() - Start);
}

struct TSize {
  const char* Name;
  int Records;
  std::uint64_t RecordSize;
  int Runs;
  bool Big;
};

// The peak resident size of this process so far, in MiB (Linux), or a negative number.
double PeakResidentMiB() {
  std::ifstream Status("/proc/self/status");
  for (std::string Line; std::getline(Status, Line);)
    if (Line.rfind("VmHWM:", 0) == 0) return std::strtod(Line.c_str() + 6, nullptr) / 1024;
  return -1;
}

int MeasureResident(const fs::path& Base) {
  const fs::path Folder = Base / "fp-archive-bench-rss";
  fs::remove_all(Folder);
  fs::create_directories(Folder);
  std::unique_ptr<TClientDataSet> HoldDataSet;
  PrepareArchive(HoldDataSet, Folder);
  const fs::path Text = Folder / "large.txt";
  WriteLarge(Text, 500ull << 20);
  const double Before = PeakResidentMiB();
  HeapPeak = HeapNow.load();
  const std::size_t HeapBefore = HeapNow.load();
  StoreTextFile(*HoldDataSet, Text);
  std::printf(
      "storing a 500 MiB file: peak resident %.1f MiB (%.1f MiB before), peak heap %.2f MiB\n",
      PeakResidentMiB(), Before, static_cast<double>(HeapPeak.load() - HeapBefore) / (1 << 20));
  HoldDataSet.reset();
  fs::remove_all(Folder);
  return 0;
}

// The heap an open archive holds per record, with its key index built by a store, and the peak
// while it is loaded: what 100,000 small files cost the program once they are stored.
constexpr int RowsRecords = 100000;

// Self, when given: this program, which makes the archive in a process of its own, so that the
// peak resident size of this one is the open archive's alone.
int MeasureRows(const fs::path& Base, const char* Self) {
  constexpr int Records = RowsRecords;
  const fs::path Folder = Base / "fp-archive-bench-rows";
  fs::remove_all(Folder);
  fs::create_directories(Folder);
  if (Self) {
    const std::string Command =
        "\"" + std::string(Self) + "\" --rows-make \"" + Folder.string() + "\"";
    if (std::system(Command.c_str()) != 0) return 1;
  } else {
    MakeArchive(Folder, Records, 100);
  }
  const fs::path Text = Folder / "one.txt";
  WriteText(Text, "one");
  const std::size_t Before = HeapNow.load();
  HeapPeak = Before;
  std::unique_ptr<TClientDataSet> HoldDataSet;
  PrepareArchive(HoldDataSet, Folder);
  StoreTextFile(*HoldDataSet, Text);
  const std::size_t Held = HeapNow.load() - Before, Peak = HeapPeak.load() - Before;
  std::printf(
      "%d records of 100 B open, key index built: heap %.1f MiB, %.0f bytes per record; peak "
      "%.1f MiB, %.0f bytes per record\n",
      Records, static_cast<double>(Held) / (1 << 20), static_cast<double>(Held) / Records,
      static_cast<double>(Peak) / (1 << 20), static_cast<double>(Peak) / Records);
  if (Self && PeakResidentMiB() >= 0)
    std::printf("peak resident of this process: %.1f MiB\n", PeakResidentMiB());
  HoldDataSet.reset();
  fs::remove_all(Folder);
  return 0;
}

// Small-record churn on an archive of Live MiB in 1 MiB records: 7 KiB files under 64 names
// replaced in turn until two compactions came and went, each store timed. The stores while a
// compaction was under way (its temporary file stood, or the store that ended it) are the
// ones small files wait on. The peak is the archive and the compaction's copy together, at the
// moment the copy takes its place. CHURN_WHOLE set: every compaction a whole rewrite, as before
// compactions went in steps; CHURN_EACH set: each of those stores printed, and
// any other over 20 ms.
int MeasureChurn(const fs::path& Base, int LiveMiB) {
  if (std::getenv("CHURN_WHOLE")) CompactionSizes().Threshold = UINT64_MAX;
  const fs::path Folder = Base / "fp-archive-bench-churn";
  fs::remove_all(Folder);
  fs::create_directories(Folder);
  MakeArchive(Folder, LiveMiB, 1 << 20);
  std::unique_ptr<TClientDataSet> HoldDataSet;
  PrepareArchive(HoldDataSet, Folder);
  const fs::path Archive = Folder / ArchiveFileName;
  const std::string Text(7 * 1024, 'c');
  std::vector<double> Times, During;
  std::uintmax_t Last = fs::file_size(Archive), Peak = 0, After = 0;
  int Compactions = 0, Stepped = 0;
  for (int Run = 0; Compactions < 2 && Run < 2000000; ++Run) {
    const fs::path File = Folder / ("churn" + std::to_string(Run % 64) + ".txt");
    WriteText(File, Text);
    const bool Was = HoldDataSet->Compacting();
    const auto Start = Clock::now();
    StoreTextFile(*HoldDataSet, File);
    const double Ms = Milliseconds(Clock::now() - Start);
    Times.push_back(Ms);
    const bool Is = HoldDataSet->Compacting();
    const std::uintmax_t Now = fs::file_size(Archive);
    Stepped += Is;
    if (Was || Is || Now < Last) {
      During.push_back(Ms);
      if (std::getenv("CHURN_EACH"))
        std::printf("  %s store %d: %.2f ms\n", Now < Last ? "ending" : "stepping", Run, Ms);
    } else if (Ms > 20 && std::getenv("CHURN_EACH")) {
      std::printf("  other store %d: %.2f ms\n", Run, Ms);
    }
    if (Now < Last) {
      ++Compactions;
      Peak = std::max(Peak, Last + Now);
      After = Now;
    }
    Last = Now;
  }
  const auto Percentile = [](std::vector<double> Values, int Per1000) {
    if (Values.empty()) return 0.0;
    std::sort(Values.begin(), Values.end());
    return Values[Values.size() * static_cast<std::size_t>(Per1000) / 1000];
  };
  const double Live = static_cast<double>(LiveMiB);
  std::printf("live %d MiB (%s): %zu stores, p50 %.2f ms, p95 %.2f ms, max %.2f ms\n", LiveMiB,
              std::getenv("CHURN_WHOLE") ? "whole rewrite" : "in steps", Times.size(),
              Percentile(Times, 500), Percentile(Times, 950),
              *std::max_element(Times.begin(), Times.end()));
  std::printf(
      "  %d compactions; %zu stores while one was under way (%d with its copy standing "
      "after them): p95 %.2f ms, max %.2f ms\n",
      Compactions, During.size(), Stepped, Percentile(During, 950),
      During.empty() ? 0.0 : *std::max_element(During.begin(), During.end()));
  std::printf("  peak archive and copy %.0f MiB (%.2f x live); archive after it %.0f MiB\n",
              static_cast<double>(Peak) / (1 << 20), static_cast<double>(Peak) / (1 << 20) / Live,
              static_cast<double>(After) / (1 << 20));
  HoldDataSet.reset();
  fs::remove_all(Folder);
  return 0;
}

}  // namespace

}  // namespace fp

int main(int argc, char** argv) {
  bool Big = false, Resident = false, Rows = false, RowsMake = false;
  fs::path Base = fs::temp_directory_path();
  for (int I = 1; I < argc; ++I) {
    if (std::strcmp(argv[I], "--big") == 0)
      Big = true;
    else if (std::strcmp(argv[I], "--rss") == 0)
      Resident = true;
    else if (std::strcmp(argv[I], "--rows") == 0)
      Rows = true;
    else if (std::strcmp(argv[I], "--rows-make") == 0)  // the archive --rows opens, in FOLDER
      RowsMake = true;
    else
      Base = argv[I];
  }
  if (const char* Churn = std::getenv("CHURN_MIB")) return MeasureChurn(Base, std::atoi(Churn));
  if (Resident) return MeasureResident(Base);
  if (Rows) return MeasureRows(Base, argv[0]);
  if (RowsMake) {
    MakeArchive(Base, RowsRecords, 100);
    return 0;
  }
  std::printf("CRC-32C by %s\n", Crc32cMethod());
  std::printf("%-16s %11s %5s %9s %9s %9s %7s %7s %11s\n", "archive", "bytes", "runs", "new ms",
              "replace", "floor ms", "new/fl", "repl/fl", "peak heap");
  const std::string Text(1024, 't');
  for (const TSize& Size :
       {TSize{"100 x 1 KiB", 100, 1024, 41, false}, TSize{"10,000 x 1 KiB", 10000, 1024, 41, false},
        TSize{"100,000 x 1 KiB", 100000, 1024, 31, false},
        TSize{"100 x 1 MiB", 100, 1 << 20, 31, false},
        TSize{"1024 x 1 MiB", 1024, 1 << 20, 21, true}}) {
    if (Size.Big && !Big) continue;
    fs::create_directories(Base);
    const fs::path Folder = Base / ("fp-archive-bench-" + std::to_string(Size.Records));
    fs::remove_all(Folder);
    fs::create_directory(Folder);
    const fs::path Archive = Folder / ArchiveFileName;
    MakeArchive(Folder, Size.Records, Size.RecordSize);
    std::unique_ptr<TClientDataSet> HoldDataSet;
    PrepareArchive(HoldDataSet, Folder);

    // Stored once first, so that the index is loaded and every timed replacement has a record
    // to replace.
    const fs::path TextFile = Folder / "bench.txt";
    WriteText(TextFile, Text);
    StoreTextFile(*HoldDataSet, TextFile);
    const std::uintmax_t Bytes = fs::file_size(Archive);
    // The floor appends as many bytes as one replacing store does.
    WriteText(TextFile, Text);
    StoreTextFile(*HoldDataSet, TextFile);
    const std::uintmax_t Grown = fs::file_size(Archive);
    if (Grown <= Bytes) {
      std::fprintf(stderr, "the archive did not grow by a store (%ju -> %ju bytes)\n", Bytes,
                   Grown);
      return 1;
    }
    const std::uintmax_t Appended = Grown - Bytes;
    const std::vector<std::uint8_t> Image(static_cast<std::size_t>(Appended), 0x55);
    const fs::path FloorTarget = Folder / "floor.bin", OtherFile = Folder / "other.txt";
    WriteText(FloorTarget, "old");
    auto Floor = TArchiveFile::Open(FloorTarget, true);

    std::vector<double> News, Replaces, Floors;
    std::size_t Peak = 0;
    for (int Run = 0; Run < Size.Runs; ++Run) {
      // Alternated, so that drift in the machine's load touches all alike.
      const fs::path NewFile = Folder / ("new" + std::to_string(Run) + ".txt");
      WriteText(NewFile, Text);
      const std::size_t Before = HeapNow.load();
      HeapPeak = Before;
      auto Start = Clock::now();
      StoreTextFile(*HoldDataSet, NewFile);
      News.push_back(Milliseconds(Clock::now() - Start));
      Peak = std::max(Peak, HeapPeak.load() - Before);

      WriteText(TextFile, Text);
      Start = Clock::now();
      StoreTextFile(*HoldDataSet, TextFile);
      Replaces.push_back(Milliseconds(Clock::now() - Start));

      Floors.push_back(FloorOnce(*Floor, Image, OtherFile, Text));
    }
    const double New = Median(News), Replace = Median(Replaces), FloorCost = Median(Floors);
    std::printf("%-16s %11llu %5d %9.2f %9.2f %9.2f %7.2f %7.2f %7.2f MiB\n", Size.Name,
                static_cast<unsigned long long>(Bytes), Size.Runs, New, Replace, FloorCost,
                New / FloorCost, Replace / FloorCost, static_cast<double>(Peak) / (1 << 20));
    std::fflush(stdout);
    Floor.reset();
    HoldDataSet.reset();
    fs::remove_all(Folder);
  }
  MeasureRows(Base, nullptr);
  if (PeakResidentMiB() >= 0) {
    // A process of its own, so that its peak is the store's alone.
    const std::string Command = "\"" + std::string(argv[0]) + "\" --rss \"" + Base.string() + "\"";
    return std::system(Command.c_str()) == 0 ? 0 : 1;
  }
  return 0;
}
