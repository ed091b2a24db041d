// What only Linux has to get right: where the DOS marks are kept, so that Wine and Samba see
// the same ones; entries that are not regular files; and the exclusive open where the kernel
// grants no lease or the process may not open the file.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/descriptors.h"
#include "platform/faults.h"
#include "platform/files.h"
#include "platform/folder.h"
#include "platform/thread.h"
#include "tests/support/support.h"
#include "watcher/TextFileProcessu.h"

namespace fp {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const char* const DosAttrib = "user.DOSATTRIB";

fs::path MakeFile(const fs::path& Dir, const std::string& Name) {
  const fs::path Path = Dir / Name;
  std::ofstream(Path) << "text";
  return Path;
}

// The stored value, or nullopt when there is none.
std::optional<std::string> Stored(const fs::path& Path) {
  char Buffer[256];
  const ssize_t Length = getxattr(Path.c_str(), DosAttrib, Buffer, sizeof Buffer);
  if (Length < 0) return std::nullopt;
  return std::string(Buffer, static_cast<std::size_t>(Length));
}

void Store(const fs::path& Path, const std::string& Value) {
  ASSERT_EQ(setxattr(Path.c_str(), DosAttrib, Value.data(), Value.size(), 0), 0);
}

bool XattrsSupported(const fs::path& Dir) {
  const fs::path Probe = MakeFile(Dir, "probe");
  const bool Supported = setxattr(Probe.c_str(), "user.fp-probe", "1", 1, 0) == 0;
  fs::remove(Probe);
  return Supported;
}

// Samba's value: its text, a terminating zero, then binary fields.
const std::string SambaHiddenArchive("0x22\0\0\4\0\4\0\0\0\x11\0\0\0\x22\x33", 18);

struct TMarksCase {
  const char* Name;
  const char* FileName;
  std::optional<std::string> Initial;  // the value stored before, if any
  std::uint32_t Reads;                 // what GetFileAttributes answers then
  std::optional<std::uint32_t> Write;  // then written with SetFileAttributes
  std::optional<std::string> After;    // and the value stored afterwards (nullopt: none)
};

const TMarksCase MarksCases[] = {
    {"PlainFileReadsNormal", "a.txt", std::nullopt, FILE_ATTRIBUTE_NORMAL, std::nullopt,
     std::nullopt},
    {"WinesTextHidden", "a.txt", "0x2", FILE_ATTRIBUTE_HIDDEN, std::nullopt, "0x2"},
    {"WinesTextHiddenSystem", "a.txt", "0x6", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM,
     std::nullopt, "0x6"},
    {"WrittenInWinesForm", "a.txt", std::nullopt, FILE_ATTRIBUTE_NORMAL,
     FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED, "0x2006"},
    {"NormalRemovesTheValue", "a.txt", "0x2022",
     FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED,
     FILE_ATTRIBUTE_NORMAL, std::nullopt},
    {"SambaValueReadByItsText", "a.txt", SambaHiddenArchive,
     FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN, std::nullopt, SambaHiddenArchive},
    {"SambaValueKeptWhenNoMarkChanges", "a.txt", SambaHiddenArchive,
     FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN,
     SambaHiddenArchive},
    {"SambaValueRewrittenWhenAMarkChanges", "a.txt", SambaHiddenArchive,
     FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_HIDDEN, "0x2"},
    {"UnreadableValueMeansNoMarks", "a.txt", "hidden", FILE_ATTRIBUTE_NORMAL, std::nullopt,
     "hidden"},
    {"DotNameReadsHidden", ".a.txt", std::nullopt, FILE_ATTRIBUTE_HIDDEN, std::nullopt,
     std::nullopt},
    {"DotNameHiddenIsNotStored", ".a.txt", std::nullopt, FILE_ATTRIBUTE_HIDDEN,
     FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE, "0x20"},
    {"ReadOnlyIsNotStored", "a.txt", std::nullopt, FILE_ATTRIBUTE_NORMAL,
     FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN, "0x2"},
};

void PrintTo(const TMarksCase& Case, std::ostream* Out) { *Out << Case.Name; }

class StoredMarks : public testing::TestWithParam<TMarksCase> {};

TEST_P(StoredMarks, ReadAndWritten) {
  const TMarksCase& Case = GetParam();
  TTempDir Dir("marks");
  if (!XattrsSupported(Dir.Path())) GTEST_SKIP() << "the temporary folder keeps no xattrs";
  const fs::path Path = MakeFile(Dir.Path(), Case.FileName);
  if (Case.Initial) Store(Path, *Case.Initial);
  EXPECT_EQ(GetFileAttributes(Path), Case.Reads);
  if (Case.Write) {
    EXPECT_TRUE(SetFileAttributes(Path, *Case.Write));
    EXPECT_EQ(GetFileAttributes(Path), *Case.Write) << "reads back as written";
  }
  EXPECT_EQ(Stored(Path), Case.After);
}

INSTANTIATE_TEST_SUITE_P(ByCase, StoredMarks, testing::ValuesIn(MarksCases),
                         [](const testing::TestParamInfo<TMarksCase>& Info) {
                           return Info.param.Name;
                         });

TEST(LinuxAttributes, ReadOnlyIsTheOwnersWriteBit) {
  TTempDir Dir("marks");
  const fs::path Path = MakeFile(Dir.Path(), "a.txt");
  fs::permissions(Path, fs::perms::owner_read | fs::perms::group_write | fs::perms::others_write);
  EXPECT_EQ(GetFileAttributes(Path), FILE_ATTRIBUTE_READONLY);
  EXPECT_TRUE(SetFileAttributes(Path, FILE_ATTRIBUTE_NORMAL));
  EXPECT_TRUE((fs::status(Path).permissions() & fs::perms::owner_write) != fs::perms::none);
  EXPECT_TRUE(SetFileAttributes(Path, FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(fs::status(Path).permissions() & fs::perms::all, fs::perms::owner_read)
      << "read-only takes every write bit away";

  fs::create_directory(Dir.Path() / "folder");
  EXPECT_EQ(GetFileAttributes(Dir.Path() / "folder"), FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(GetFileAttributes(Dir.Path() / "nothing"), INVALID_FILE_ATTRIBUTES);
}

TEST(LinuxAttributes, ExistenceFollowsLinks) {
  TTempDir Dir("marks");
  const fs::path File = MakeFile(Dir.Path(), "a.txt");
  fs::create_directory(Dir.Path() / "folder");
  fs::create_symlink(File, Dir.Path() / "to-file.txt");
  fs::create_symlink(Dir.Path() / "folder", Dir.Path() / "to-folder.txt");
  fs::create_symlink(Dir.Path() / "nothing", Dir.Path() / "dangling.txt");
  EXPECT_TRUE(FileExists(Dir.Path() / "to-file.txt"));
  EXPECT_FALSE(FileExists(Dir.Path() / "to-folder.txt"));
  EXPECT_FALSE(FileExists(Dir.Path() / "dangling.txt"));
  EXPECT_TRUE(DeleteFile(Dir.Path() / "to-folder.txt")) << "a link is deleted, not its target";
  EXPECT_TRUE(fs::is_directory(Dir.Path() / "folder"));
}

TEST(LinuxAttributes, WithoutXattrsMarksReadAsAbsent) {
  // /proc keeps no user xattrs; its files read as what their permission bits say.
  EXPECT_EQ(GetFileAttributes("/proc/self/status"), FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(GetFileAttributes("/proc/self/"), FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY);
}

TEST(LinuxReleaseTest, WritesNothingWhereNothingWouldChange) {
  TTempDir Dir("release-linux");
  if (!XattrsSupported(Dir.Path())) GTEST_SKIP() << "the temporary folder keeps no xattrs";
  const fs::path Dot = MakeFile(Dir.Path(), ".notes.txt");
  const fs::path Samba = MakeFile(Dir.Path(), "samba.txt");
  Store(Samba, SambaHiddenArchive);
  EXPECT_FALSE(IsFileInUse(Dot));
  EXPECT_EQ(Stored(Dot), std::nullopt) << "a dot file gets no stored hidden mark";
  EXPECT_FALSE(IsFileInUse(Samba));
  EXPECT_EQ(Stored(Samba), SambaHiddenArchive) << "Samba's value is left as it was";
}

TEST(LinuxReleaseTest, FifoNamedLikeATextFileDoesNotBlock) {
  TTempDir Dir("release-linux");
  const fs::path Fifo = Dir.Path() / "pipe.txt";
  ASSERT_EQ(mkfifo(Fifo.c_str(), 0666), 0);
  EXPECT_TRUE(IsFileInUse(Fifo));
  EXPECT_EQ(TExclusiveFile::TryOpen(Fifo), nullptr);
}

// The open of an entry a listing has just described spares its own look, so the file it opens
// must be the one listed: whatever took the name since is left alone, and nothing blocks.
TEST(LinuxExclusiveOpen, AListedEntryIsHeldOnlyWhileItIsTheFileListed) {
  struct TCase {
    const char* Name;
    std::function<void(const fs::path&)> Meanwhile;
    bool Held;
    const char* Left;  // the content under the name afterwards; nullptr: no file there
  };
  const TCase Cases[] = {
      {"Unchanged", [](const fs::path&) {}, true, "listed"},
      {"AnotherFileRenamedOverIt",
       [](const fs::path& Path) {
         std::ofstream(Path.string() + ".new") << "other";
         fs::rename(Path.string() + ".new", Path);
       },
       false, "other"},
      {"APipeInItsPlace",
       [](const fs::path& Path) {
         fs::remove(Path);
         ASSERT_EQ(mkfifo(Path.c_str(), 0666), 0);
       },
       false, nullptr},
      {"Gone", [](const fs::path& Path) { fs::remove(Path); }, false, nullptr},
  };
  for (const TCase& Case : Cases) {
    TTempDir Dir("listed-open");
    const fs::path Path = Dir.Path() / "notes.txt";
    std::ofstream(Path) << "listed";
    TSearchRec Listed;
    ASSERT_EQ(FindFirst(Dir.Path() / "*.txt", faAnyFile, Listed), 0) << Case.Name;
    Case.Meanwhile(Path);
    auto File = TExclusiveFile::TryOpen(Path, Listed);
    EXPECT_EQ(File != nullptr, Case.Held) << Case.Name;
    File.reset();
    FindClose(Listed);
    if (Case.Left) {
      std::ifstream In(Path);
      std::string Content;
      std::getline(In, Content);
      EXPECT_EQ(Content, Case.Left) << Case.Name;
    }
  }
}

// Reading a file about to be collected leaves its access time alone (our own files).
TEST(LinuxExclusiveOpen, ReadingOurOwnFileLeavesItsAccessTime) {
  TTempDir Dir("noatime");
  const fs::path Path = Dir.Path() / "notes.txt";
  std::ofstream(Path) << "contents";
  // Older than its modification, so that even relatime would bring it up to date.
  const timespec Times[2] = {{946684800, 0}, {0, UTIME_OMIT}};
  ASSERT_EQ(utimensat(AT_FDCWD, Path.c_str(), Times, 0), 0);
  auto File = TExclusiveFile::TryOpen(Path);
  ASSERT_NE(File, nullptr);
  EXPECT_EQ(File->ReadAll().size(), 8u);
  File.reset();
  struct stat St;
  ASSERT_EQ(stat(Path.c_str(), &St), 0);
  EXPECT_EQ(St.st_atim.tv_sec, 946684800);
}

// Runs Body on a thread of its own that lacks the given capabilities (Linux keeps them per
// thread), so that root can stand for an ordinary user without the rest of the test noticing.
void WithoutCapabilities(std::vector<int> Dropped, const std::function<void()>& Body) {
  std::thread Worker([&] {
    __user_cap_header_struct Header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct Data[2]{};
    ASSERT_EQ(syscall(SYS_capget, &Header, Data), 0);
    for (int Capability : Dropped) Data[Capability / 32].effective &= ~(1u << (Capability % 32));
    ASSERT_EQ(syscall(SYS_capset, &Header, Data), 0);
    Body();
  });
  Worker.join();
}

constexpr uid_t SomeoneElse = 54321;

// A file of another user, for a process without CAP_LEASE: the kernel grants no lease, and the
// open descriptors in /proc and a watch for opens decide instead.
TEST(LinuxExclusiveOpen, WithoutALeaseOpensAreStillSeen) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  TTempDir Dir("exclusive-linux");
  const fs::path Path = MakeFile(Dir.Path(), "notes.txt");
  ASSERT_EQ(chown(Path.c_str(), SomeoneElse, SomeoneElse), 0);
  WithoutCapabilities({CAP_LEASE}, [&] {
    // Without a lease, a file nobody is seen to open is taken once it has stayed unchanged.
    std::unique_ptr<TExclusiveFile> File;
    ASSERT_TRUE(WaitUntil([&] { return (File = TExclusiveFile::TryOpen(Path)) != nullptr; }))
        << "nobody has it open";
    EXPECT_TRUE(File->StillExclusive());
    {
      THolder Holder("read", Path);
      ASSERT_TRUE(Holder.WaitHolding());
      EXPECT_FALSE(File->StillExclusive()) << "the later open is seen";
      File.reset();
      EXPECT_EQ(TExclusiveFile::TryOpen(Path), nullptr) << "an earlier open is seen";
      EXPECT_TRUE(IsFileInUse(Path));
    }
    EXPECT_TRUE(WaitUntil([&] { return !IsFileInUse(Path); }));
  });
}

TEST(LinuxExclusiveOpen, FileThisProcessMayNotOpenIsInUse) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  TTempDir Dir("exclusive-linux");
  const fs::path Path = MakeFile(Dir.Path(), "notes.txt");
  ASSERT_EQ(chown(Path.c_str(), SomeoneElse, SomeoneElse), 0);
  fs::permissions(Path, fs::perms::owner_read | fs::perms::owner_write);
  WithoutCapabilities({CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER, CAP_LEASE}, [&] {
    EXPECT_EQ(TExclusiveFile::TryOpen(Path), nullptr);
    EXPECT_TRUE(IsFileInUse(Path));
  });
}

// A rename does not break a lease: the file that took the held file's name is not deleted.
TEST(LinuxExclusiveOpen, DeletesOnlyTheFileItHolds) {
  TTempDir Dir("exclusive-linux");
  const fs::path Path = MakeFile(Dir.Path(), "notes.txt");
  auto File = TExclusiveFile::Open(Path);
  fs::rename(Path, Dir.Path() / "moved.txt");
  MakeFile(Dir.Path(), "notes.txt");
  EXPECT_FALSE(File->DeleteAndClose());
  EXPECT_TRUE(fs::exists(Path));
  EXPECT_TRUE(fs::exists(Dir.Path() / "moved.txt"));
}

// A file held from a listing is renamed aside and deleted by name in the folder it was listed
// in, after the listing too: the folder renamed meanwhile is still where the file is, and a
// file put in its place there is still told from it.
TEST(LinuxExclusiveOpen, AListedFileIsDeletedInTheFolderItWasListedIn) {
  for (const bool Replaced : {false, true}) {
    SCOPED_TRACE(Replaced ? "another file took its name" : "the same file");
    TTempDir Dir("listed-delete");
    const fs::path Folder = Dir.Path() / "watched", Moved = Dir.Path() / "moved";
    fs::create_directory(Folder);
    const fs::path Path = MakeFile(Folder, "notes.txt");
    TSearchRec Listed;
    ASSERT_EQ(FindFirst(Folder / "*.txt", faAnyFile, Listed), 0);
    auto File = TExclusiveFile::TryOpen(Path, Listed);
    FindClose(Listed);
    ASSERT_NE(File, nullptr);
    fs::rename(Folder, Moved);
    if (Replaced) {
      fs::rename(Moved / "notes.txt", Moved / "kept.txt");
      MakeFile(Moved, "notes.txt");
    }
    EXPECT_EQ(File->DeleteAndClose(), !Replaced);
    EXPECT_EQ(fs::exists(Moved / "notes.txt"), Replaced);
    EXPECT_EQ(fs::exists(Moved / "kept.txt"), Replaced);
    std::size_t Entries = 0;
    for (const auto& Entry : fs::directory_iterator(Moved)) {
      EXPECT_NE(Entry.path().extension(), ".del") << Entry.path();
      ++Entries;
    }
    EXPECT_EQ(Entries, Replaced ? 2u : 0u);
  }
}

std::size_t OpenDescriptors() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), {}));
}

// The last close of a deleted file is made later, by a thread of its own: the names go at
// once, and the descriptors follow, more of them than may wait at a time included. One closer
// gathers a run at a time, so a lone file, and one left after a full run, are closed too.
TEST(LinuxExclusiveOpen, DeletedFilesAreClosedSoonAfter) {
  for (const int Count : {1, 33, 1500}) {
    TTempDir Dir("exclusive-linux");
    const std::size_t Before = OpenDescriptors();
    for (int I = 0; I < Count; ++I) {
      const fs::path Path = MakeFile(Dir.Path(), "f" + std::to_string(I) + ".txt");
      ASSERT_TRUE(TExclusiveFile::Open(Path)->DeleteAndClose()) << Path;
      ASSERT_FALSE(fs::exists(Path)) << Path;
    }
    EXPECT_TRUE(fs::is_empty(Dir.Path())) << Count << " files";
    EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors() <= Before; }, 60s))
        << Count << " files: " << OpenDescriptors() << " descriptors open, " << Before << " before";
  }
}

// The descriptors of this process open on a file whose name contains Name.
std::size_t DescriptorsOn(const std::string& Name) {
  std::size_t Count = 0;
  for (const auto& Entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code Error;
    Count += fs::read_symlink(Entry.path(), Error).filename().string().find(Name) == 0;
  }
  return Count;
}

// While a held file's close is watched, its release test opens nothing: it tries the lease on a
// descriptor the watch keeps, so that no close of ours can merge with the holder's. The kept
// descriptor goes with the watch, also for a file deleted meanwhile.
TEST(LinuxCloseWatch, AWatchedFileIsTestedOnADescriptorItKeepsUntilTheWatchEnds) {
  TTempDir Dir("close-watch");
  const fs::path Held = MakeFile(Dir.Path(), "held.txt"), Gone = MakeFile(Dir.Path(), "gone.txt");
  THolder Writer("write", Held), Deleter("write", Gone);
  ASSERT_TRUE(Writer.WaitHolding());
  ASSERT_TRUE(Deleter.WaitHolding());
  TChangeNotification Watch(Dir.Path());
  const TCloseWatch Closes = Watch.WatchCloses({Held, Gone});
  // A file found held without a lease is remembered by its inode number, which a later file
  // may reuse; only a test run in the same process before this one leaves such a note.
  if (Closes == TCloseWatch::None) GTEST_SKIP() << "an inode number noted by an earlier test";
  ASSERT_EQ(Closes, TCloseWatch::Fresh);
  EXPECT_EQ(DescriptorsOn("held.txt"), 1u);
  EXPECT_EQ(DescriptorsOn("gone.txt"), 1u);
  const int Opens = CallCount(TSyscall::Open);
  EXPECT_TRUE(IsFileInUse(Held));
  EXPECT_EQ(CallCount(TSyscall::Open), Opens) << "tested on the kept descriptor";
  EXPECT_FALSE(WaitForAny({&Watch.Closes()}, 200ms)) << "the test itself wakes nothing";
  ASSERT_TRUE(Writer.Release());
  EXPECT_TRUE(WaitForAny({&Watch.Closes()}, 60s)) << "the holder's close is seen";
  EXPECT_FALSE(IsFileInUse(Held));
  fs::remove(Gone);
  EXPECT_EQ(Watch.WatchCloses({}), TCloseWatch::Standing);
  EXPECT_EQ(DescriptorsOn("held.txt"), 0u);
  EXPECT_EQ(DescriptorsOn("gone.txt"), 0u) << "the deleted file is not kept alive";
}

// The size of this process's table of open files ("FDSize" in /proc/self/status).
std::size_t DescriptorTableSize() {
  std::ifstream Status("/proc/self/status");
  std::string Key;
  for (std::size_t Value = 0; Status >> Key;)
    if (Key == "FDSize:" && Status >> Value) return Value;
  return 0;
}

// Growing the table while the process has several threads waits for the kernel each time, and
// a burst of a thousand files grew it four times. The worker grows it once, up front, for every
// file its batches keep open; nothing stays open for it.
TEST(LinuxDescriptors, TheWorkerMakesRoomForItsBatchesBeforeAnyFileArrives) {
  TTempDir Dir("room");
  TEvent Stop;
  const std::size_t Limit = TTextFileProcessor::DefaultBatchLimit();
  const std::size_t Needed = std::min(2 * Limit, OpenFileLimit());
  if (DescriptorTableSize() >= Needed)
    GTEST_SKIP() << "the table holds " << Needed << " already (a small open-file limit)";
  const TTextFileProcessor Worker(
      Dir.Path(), Stop, [](TTextFileProcessor::THeldFiles&) { return TFileErrors{}; }, Limit);
  EXPECT_GE(DescriptorTableSize(), Needed);
  const std::size_t Before = OpenDescriptors();
  ReserveOpenFiles(Needed);
  ReserveOpenFiles(std::size_t{1} << 40);  // beyond the limit: as far as it goes, no harm
  EXPECT_EQ(OpenDescriptors(), Before) << "nothing stays open";
}

}  // namespace

}  // namespace fp
