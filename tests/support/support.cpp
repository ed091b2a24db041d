#include "tests/support/support.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/files.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define FP_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define FP_SANITIZED 1
#endif
#ifdef FP_SANITIZED
#include <sanitizer/common_interface_defs.h>
#endif

namespace fp {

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

// The temporary folders that exist now, so that a sanitizer that ends the process on its first
// error, which runs no destructor, still removes them.
class TLiveFolders {
 public:
  static TLiveFolders& Get() {
    static TLiveFolders* const Folders = new TLiveFolders;  // never destroyed: used at any exit
    return *Folders;
  }
  void Add(const fs::path& Folder) {
    std::lock_guard Guard(lock_);
    folders_.insert(Folder);
  }
  void Remove(const fs::path& Folder) {
    std::lock_guard Guard(lock_);
    folders_.erase(Folder);
  }
  // On the dying thread, which may be the one holding the lock: then nothing is removed.
  void RemoveAllNow() {
    std::unique_lock Guard(lock_, std::try_to_lock);
    if (!Guard) return;
    for (const fs::path& Folder : folders_) {
      MakeRemovable(Folder);
      std::error_code Error;
      fs::remove_all(Folder, Error);
    }
    folders_.clear();
  }

 private:
  TLiveFolders() {
#ifdef FP_SANITIZED
    __sanitizer_set_death_callback([] { Get().RemoveAllNow(); });
#endif
  }
  std::mutex lock_;
  std::set<fs::path> folders_;
};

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
      TLiveFolders::Get().Add(path_);
      return;
    }
  }
  throw std::runtime_error("Cannot create a temporary folder in " + Base.string());
}

TTempDir::~TTempDir() {
  TLiveFolders::Get().Remove(path_);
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

}  // namespace fp
