// What one StoreTextFile of a 1 KiB text file costs, for archives of about 1 KiB, 1 MiB and
// 64 MiB, beside the floor measured in the same run: writing the same number of bytes to a
// new file, flushing it and renaming it over another (through TFileReplacement, so with the
// same durability: fsync, rename and, on Linux, fsync of the folder). Also the peak of heap
// memory during one store, counted by replacing the global operator new.
//
// Usage: archive_bench [FOLDER]   (default: the system's temporary folder)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "TextArchive.h"
#include "crc32c.h"
#include "dataset.h"
#include "storage.h"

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

void* operator new(std::size_t Size) { return Allocate(Size); }
void* operator new[](std::size_t Size) { return Allocate(Size); }
void operator delete(void* Pointer) noexcept { Free(Pointer); }
void operator delete[](void* Pointer) noexcept { Free(Pointer); }
void operator delete(void* Pointer, std::size_t) noexcept { Free(Pointer); }
void operator delete[](void* Pointer, std::size_t) noexcept { Free(Pointer); }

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

// An archive of Records records of about 1 KiB each, written through the dataset.
void MakeArchive(const fs::path& Path, int Records) {
  TClientDataSet DataSet;
  DataSet.FileName = Path;
  DefineArchiveFields(DataSet.FieldDefs);
  DataSet.CreateDataSet();
  const std::string Contents(1000, 'x');
  for (int I = 0; I < Records; ++I) {
    DataSet.Insert();
    DataSet.Fields[KeyField].SetAsString("/BENCH/FILLER/FILE" + std::to_string(I) + ".TXT");
    DataSet.Fields[ContentsField].SetAsString(Contents);
    DataSet.Post();
  }
  DataSet.SaveToFile();
  DataSet.Close();
}

struct TSize {
  const char* Name;
  int Records;
  int Runs;
};

}  // namespace

int main(int argc, char** argv) {
  const fs::path Base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  std::printf("CRC-32C by %s\n", Crc32cMethod());
  std::printf("%-8s %10s %8s %12s %12s %7s %14s\n", "archive", "bytes", "runs", "store ms",
              "floor ms", "ratio", "peak heap");
  const std::string Text(1024, 't');
  for (const TSize& Size :
       {TSize{"1 KiB", 1, 41}, TSize{"1 MiB", 1000, 31}, TSize{"64 MiB", 64000, 15}}) {
    fs::create_directories(Base);
    const fs::path Folder = Base / ("fp-archive-bench-" + std::to_string(Size.Records));
    fs::remove_all(Folder);
    fs::create_directory(Folder);
    const fs::path Archive = Folder / ArchiveFileName;
    MakeArchive(Archive, Size.Records);
    std::unique_ptr<TClientDataSet> HoldDataSet;
    PrepareArchive(HoldDataSet, Folder);

    // Stored once first, so that every timed store replaces that record: the archive keeps
    // its size from run to run.
    const fs::path TextFile = Folder / "bench.txt";
    WriteText(TextFile, Text);
    StoreTextFile(*HoldDataSet, TextFile);
    const std::uintmax_t Bytes = fs::file_size(Archive);
    std::vector<std::uint8_t> Image(static_cast<std::size_t>(Bytes), 0x55);
    const fs::path FloorTarget = Folder / "floor.bin", OtherFile = Folder / "other.txt";
    WriteText(FloorTarget, "old");

    std::vector<double> Stores, Floors;
    std::size_t Peak = 0;
    for (int Run = 0; Run < Size.Runs; ++Run) {
      // Alternated, so that drift in the machine's load touches both alike.
      WriteText(TextFile, Text);
      const std::size_t Before = HeapNow.load();
      HeapPeak = Before;
      auto Start = Clock::now();
      StoreTextFile(*HoldDataSet, TextFile);
      Stores.push_back(Milliseconds(Clock::now() - Start));
      Peak = std::max(Peak, HeapPeak.load() - Before);

      // The floor meets the file system as the store did: a small file newly written, whose
      // creation the flush takes along, and one deleted since the last flush.
      WriteText(OtherFile, Text);
      Start = Clock::now();
      TFileReplacement Floor(FloorTarget);
      Floor.Write(Image.data(), Image.size());
      Floor.Commit();
      Floors.push_back(Milliseconds(Clock::now() - Start));
      fs::remove(OtherFile);
    }
    const double Store = Median(Stores), FloorCost = Median(Floors);
    std::printf("%-8s %10llu %8d %12.2f %12.2f %7.2f %10.2f MiB\n", Size.Name,
                static_cast<unsigned long long>(Bytes), Size.Runs, Store, FloorCost,
                Store / FloorCost, static_cast<double>(Peak) / (1 << 20));
    std::fflush(stdout);
    HoldDataSet.reset();
    fs::remove_all(Folder);
  }
  return 0;
}
