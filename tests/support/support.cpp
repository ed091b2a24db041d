#include "tests/support/support.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <random>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/files.h"

namespace fs = std::filesystem;

namespace {

// Gives the owner full rights on Path and, for a folder, on everything below it, so that a
// test that left read-only files or folders behind does not keep them from being removed.
// Links are not followed: nothing outside the folder is touched.
void MakeRemovable(const fs::path& Path) {
  std::error_code Error;
  const fs::file_status Status = fs::symlink_status(Path, Error);
  if (Error || fs::is_symlink(Status)) return;
  fs::permissions(Path, fs::perms::owner_all, fs::perm_options::add, Error);
  // Windows keeps read-only as an attribute, which also stops a folder from being removed.
  const std::uint32_t Attributes = GetFileAttributes(Path);
  if (Attributes != INVALID_FILE_ATTRIBUTES && (Attributes & FILE_ATTRIBUTE_READONLY)) {
    const std::uint32_t Rest =
        Attributes & ~(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_NORMAL);
    SetFileAttributes(Path, Rest ? Rest : FILE_ATTRIBUTE_NORMAL);
  }
  if (!fs::is_directory(Status)) return;
  for (fs::directory_iterator It(Path, Error), End; !Error && It != End; It.increment(Error))
    MakeRemovable(It->path());
}

}  // namespace

TTempDir::TTempDir(const std::string& Tag) {
  static std::atomic<unsigned> Counter{0};
  std::random_device Seed;
  std::mt19937_64 Random(Seed() ^ static_cast<std::uint64_t>(
                                      std::chrono::steady_clock::now().time_since_epoch().count()));
  const fs::path Base = fs::temp_directory_path();
  for (int Attempt = 0; Attempt < 100; ++Attempt) {
    fs::path Candidate = Base / ("fp-" + Tag + "-" + std::to_string(Random() % 1000000000) + "-" +
                                 std::to_string(Counter++));
    std::error_code Error;
    if (fs::create_directory(Candidate, Error)) {
      path_ = Candidate;
      return;
    }
  }
  throw std::runtime_error("Cannot create a temporary folder in " + Base.string());
}

TTempDir::~TTempDir() {
  MakeRemovable(path_);
  // On Windows a file is only removable once every handle to it is closed, and a process that
  // was just ended closes its handles a moment later.
  WaitUntil(
      [this] {
        std::error_code Error;
        fs::remove_all(path_, Error);
        return !fs::exists(path_, Error);
      },
      std::chrono::seconds(10));
}

bool WaitUntil(const std::function<bool()>& Condition, std::chrono::milliseconds Limit) {
  using Clock = std::chrono::steady_clock;
  const auto Deadline = Clock::now() + Limit;
  std::chrono::milliseconds Pause(1);
  for (;;) {
    if (Condition()) return true;
    const auto Now = Clock::now();
    if (Now >= Deadline) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(Pause, Deadline - Now));
    Pause = std::min(Pause * 2, std::chrono::milliseconds(50));
  }
}

std::string Utf8(const std::filesystem::path& Path) {
  const auto Text = Path.u8string();
  return std::string(Text.begin(), Text.end());
}

void WriteFileContent(const std::filesystem::path& Path, const std::string& Content) {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out << Content;
  Out.close();
  if (!Out) throw std::runtime_error("Cannot write " + Utf8(Path));
}

THolder::THolder(const char* Mode, const std::filesystem::path& Path)
    : readyDir_("holder-ready"),
      ready_(readyDir_.Path() / "ready"),
      process_(TestBinaryDir() / "fp_holdfile",
               std::vector<std::string>{Mode, Utf8(Path), Utf8(ready_)}) {}

bool THolder::Holding() const { return std::filesystem::exists(ready_); }

bool THolder::WaitHolding() {
  WaitUntil([&] { return Holding() || process_.WaitForExit(std::chrono::milliseconds(0)); });
  return Holding();
}

bool THolder::Release() {
  process_.Kill();
  return process_.WaitForExit(std::chrono::seconds(60));
}
