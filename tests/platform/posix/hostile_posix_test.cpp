// Linux: the last instant before a deletion, and files of other users, where no lease can be
// had and /proc shows nothing of their descriptors.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/faults.h"
#include "platform/files.h"
#include "platform/folder.h"
#include "tests/support/support.h"

namespace fp {

namespace fs = std::filesystem;

namespace {

std::string ReadText(const fs::path& Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

void WriteText(const fs::path& Path, const std::string& Text) {
  std::ofstream(Path, std::ios::binary) << Text;
}

// Every entry of Folder, name to content.
std::map<std::string, std::string> Entries(const fs::path& Folder) {
  std::map<std::string, std::string> Found;
  for (const auto& Entry : fs::directory_iterator(Folder))
    Found[Entry.path().filename().string()] = ReadText(Entry.path());
  return Found;
}

class TFaults {
 public:
  explicit TFaults(const std::vector<TFault>& Faults) {
    ClearFaults();
    for (const auto& Fault : Faults) InjectFault(Fault);
  }
  ~TFaults() { ClearFaults(); }
  TFaults(const TFaults&) = delete;
  TFaults& operator=(const TFaults&) = delete;
};

// ---------------------------------------------------------------------------------------------
// The deletion: whoever finds the name at any instant writes into a file that is kept.

// A step of DeleteAndClose, and what another program does just before it.
TFault At(TSyscall Call, int Nth, std::function<void()> Action) {
  TFault Fault;
  Fault.Call = Call;
  Fault.Nth = Nth;
  Fault.PathFilter = ".del";  // only the steps on the aside name
  Fault.Before = std::move(Action);
  Fault.Fails = false;
  return Fault;
}

struct TInstant {
  const char* Name;
  std::function<std::vector<TFault>(const fs::path& Path)> Openers;
  bool Gone;
  bool Opened;  // kept because the opener holds it
  // What the folder holds afterwards; "*.del" stands for the one aside name.
  std::map<std::string, std::string> Left;
};

// An opener that finds the name: its open breaks the lease (without waiting for it).
void OpenerArrives(const fs::path& Path) {
  const int Fd = ::open(Path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (Fd >= 0) ::close(Fd);
}

const TInstant Instants[] = {
    {"NobodyComes", [](const fs::path&) { return std::vector<TFault>{}; }, true, false, {}},
    {"AnOpenerBeforeTheNameGoesAside",
     [](const fs::path& Path) {
       return std::vector<TFault>{At(TSyscall::Rename, 1, [Path] { OpenerArrives(Path); })};
     },
     false,
     true,
     {{"notes.txt", "contents"}}},
    {"AWriterAtTheDeletionFindsNoName",
     [](const fs::path& Path) {
       return std::vector<TFault>{At(TSyscall::Delete, 1, [Path] {
         std::ofstream(Path, std::ios::binary | std::ios::app) << "late";
       })};
     },
     true,
     false,
     {{"notes.txt", "late"}}},
    {"AnotherFileWasRenamedOverTheNameBefore",
     [](const fs::path& Path) {
       // A rename breaks no lease: only the aside name's file tells that it is not the held one.
       return std::vector<TFault>{At(TSyscall::Rename, 1, [Path] {
         WriteText(Path.string() + ".new", "other");
         fs::rename(Path.string() + ".new", Path);
       })};
     },
     false,
     false,
     {{"notes.txt", "other"}}},
    {"ANewFileTookTheNameMeanwhile",
     [](const fs::path& Path) {
       // A fault that strikes ends the seam's look, so the second counts from the next rename:
       // the one that would give the name back.
       return std::vector<TFault>{At(TSyscall::Rename, 1, [Path] { OpenerArrives(Path); }),
                                  At(TSyscall::Rename, 1, [Path] { WriteText(Path, "newer"); })};
     },
     false,
     true,
     {{"notes.txt", "newer"}, {"*.del", "contents"}}},
};

void PrintTo(const TInstant& Instant, std::ostream* Out) { *Out << Instant.Name; }

class DeleteInstant : public testing::TestWithParam<TInstant> {};

TEST_P(DeleteInstant, NoWriteLandsInADeletedFile) {
  const TInstant& Instant = GetParam();
  TTempDir Dir("delete-instant");
  const fs::path Path = Dir.Path() / "notes.txt";
  WriteText(Path, "contents");
  auto File = TExclusiveFile::Open(Path);
  bool Gone, Opened;
  {
    TFaults Faults(Instant.Openers(Path));
    Gone = File->DeleteAndClose(&Opened);
  }
  EXPECT_EQ(Gone, Instant.Gone);
  EXPECT_EQ(Opened, Instant.Opened);
  std::map<std::string, std::string> Left;
  for (const auto& [Found, Content] : Entries(Dir.Path())) {
    std::string Name = Found;
    if (Name.size() == std::string("notes.txt.12345678.del").size() && Name.ends_with(".del") &&
        Name.starts_with("notes.txt."))
      Name = "*.del";
    Left[Name] = Content;
  }
  EXPECT_EQ(Left, Instant.Left);
}

INSTANTIATE_TEST_SUITE_P(Openers, DeleteInstant, testing::ValuesIn(Instants),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// A writer that opens, writes and closes the file between the exclusive open and its lease:
// the size the store goes by is the one under the lease, so nothing it wrote is cut off.
TEST(ExclusiveOpenInstant, AWriteJustBeforeTheLeaseIsReadWhole) {
  TTempDir Dir("lease-instant");
  const fs::path Path = Dir.Path() / "notes.txt";
  WriteText(Path, "abc");
  TFault Append;
  Append.Call = TSyscall::Lease;
  Append.Before = [Path] { std::ofstream(Path, std::ios::binary | std::ios::app) << "def"; };
  Append.Fails = false;
  std::unique_ptr<TExclusiveFile> File;
  {
    TFaults Faults({Append});
    File = TExclusiveFile::TryOpen(Path);
  }
  ASSERT_NE(File, nullptr);
  EXPECT_EQ(File->FileSize(), 6u);
  char Bytes[16];
  std::string Read;
  for (std::size_t Got; (Got = File->ReadAt(Read.size(), Bytes, sizeof Bytes)) > 0;)
    Read.append(Bytes, Got);
  EXPECT_EQ(Read, "abcdef");
}

// ---------------------------------------------------------------------------------------------
// Another user's file: user A (a child process) collects, while this process, as user B's
// program, holds B's file open. A gets no lease (not the owner) and cannot read this process's
// descriptors in /proc.

constexpr uid_t UserA = 54321;
constexpr uid_t UserB = 54322;

// A one-way channel between this process and the child, one letter at a time.
class TChannel {
 public:
  TChannel() {
    if (::pipe2(fd_, O_CLOEXEC) != 0) fd_[0] = fd_[1] = -1;
  }
  ~TChannel() {
    for (int Fd : fd_)
      if (Fd >= 0) ::close(Fd);
  }
  TChannel(const TChannel&) = delete;
  TChannel& operator=(const TChannel&) = delete;
  void Send(char Letter) const { (void)!::write(fd_[1], &Letter, 1); }
  // 0 when nothing came within a generous limit (the other side ended early).
  char Receive() const {
    pollfd Wait{fd_[0], POLLIN, 0};
    char Letter = 0;
    if (::poll(&Wait, 1, 60000) != 1 || ::read(fd_[0], &Letter, 1) != 1) return 0;
    return Letter;
  }

 private:
  int fd_[2];
};

// Runs Body in a child process as Uid; answers its exit code (100: it could not become Uid,
// 101: it raised).
class TAsUser {
 public:
  TAsUser(uid_t Uid, const std::function<int()>& Body) {
    pid_ = ::fork();
    if (pid_ == 0) {
      int Code = 100;
      if (::setgroups(0, nullptr) == 0 && ::setresgid(Uid, Uid, Uid) == 0 &&
          ::setresuid(Uid, Uid, Uid) == 0) {
        try {
          Code = Body();
        } catch (...) {
          Code = 101;
        }
      }
      ::_exit(Code);
    }
  }
  ~TAsUser() { Wait(); }
  TAsUser(const TAsUser&) = delete;
  TAsUser& operator=(const TAsUser&) = delete;
  int Wait() {
    if (pid_ > 0) {
      int Status = 0;
      ::waitpid(pid_, &Status, 0);
      code_ = WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
      pid_ = -1;
    }
    return code_;
  }

 private:
  pid_t pid_ = -1;
  int code_ = -1;
};

// User B's file, created and held open by this process: B's program writing a line now and
// then through the descriptor it keeps.
class TOtherUsersWriter {
 public:
  explicit TOtherUsersWriter(const fs::path& Path)
      : fd_(::open(Path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666)) {
    if (fd_ >= 0 && (::fchown(fd_, UserB, UserB) != 0 || ::fchmod(fd_, 0666) != 0)) Close();
    WriteLine();
  }
  ~TOtherUsersWriter() { Close(); }
  TOtherUsersWriter(const TOtherUsersWriter&) = delete;
  TOtherUsersWriter& operator=(const TOtherUsersWriter&) = delete;
  bool Valid() const { return fd_ >= 0; }
  void WriteLine() const { (void)!::write(fd_, "line\n", 5); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

class OtherUsersFile : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two other users";
    fs::permissions(Dir.Path(), fs::perms::all);
  }
  bool Held() const { return TExclusiveFile::TryOpen(Path) == nullptr; }

  TTempDir Dir{"other-user"};
  fs::path Path = Dir.Path() / "slow.txt";
  TChannel ToChild, ToParent;
};

// Seen open by the folder's watch: held however long its writer keeps quiet.
TEST_F(OtherUsersFile, AnOpenSeenByTheWatchHoldsIt) {
  TAsUser Collector(UserA, [&] {
    const TChangeNotification Watch(Dir.Path());  // as the worker does at its start
    ToParent.Send('w');
    if (ToChild.Receive() != 'o') return 90;
    if (!Held()) return 1;
    ToParent.Send('h');
    if (ToChild.Receive() != 'q') return 92;
    if (!Held()) return 3;
    ToParent.Send('h');
    if (ToChild.Receive() != 'c') return 91;
    if (!WaitUntil([&] { return !Held(); }, std::chrono::seconds(60))) return 2;
    return 0;
  });
  ASSERT_EQ(ToParent.Receive(), 'w') << "the collector did not start";
  TOtherUsersWriter Writer(Path);
  ASSERT_TRUE(Writer.Valid());
  ToChild.Send('o');
  EXPECT_EQ(ToParent.Receive(), 'h') << "taken while user B writes it";
  // Longer than the quiet period without a write: only the counted open holds it now.
  const auto Since = std::chrono::steady_clock::now();
  WaitUntil([&] { return std::chrono::steady_clock::now() - Since > std::chrono::seconds(3); });
  ToChild.Send('q');
  EXPECT_EQ(ToParent.Receive(), 'h') << "taken while user B holds it without writing";
  Writer.Close();
  ToChild.Send('c');
  EXPECT_EQ(Collector.Wait(), 0)
      << "1: taken while open, 3: taken while open and quiet, 2: never taken once let "
         "go, 100: no such user";
}

// Opened before anyone counted (the collector starts counting at its first look).
TEST_F(OtherUsersFile, AnOpenFromBeforeTheCountHoldsItWhileItChanges) {
  TAsUser Collector(UserA, [&] {
    if (ToChild.Receive() != 'o') return 92;
    if (!Held()) return 1;  // no count: the first look starts the quiet period
    ToParent.Send('l');
    if (ToChild.Receive() != 'm') return 90;
    if (!Held()) return 2;  // it changed since
    ToParent.Send('n');
    if (ToChild.Receive() != 'c') return 91;
    if (!WaitUntil([&] { return !Held(); }, std::chrono::seconds(60))) return 3;
    return 0;
  });
  // Opened after the fork, so that the collector inherits no descriptor of it.
  TOtherUsersWriter Writer(Path);
  ASSERT_TRUE(Writer.Valid());
  ToChild.Send('o');
  EXPECT_EQ(ToParent.Receive(), 'l');
  Writer.WriteLine();
  ToChild.Send('m');
  EXPECT_EQ(ToParent.Receive(), 'n');
  Writer.Close();
  ToChild.Send('c');
  EXPECT_EQ(Collector.Wait(), 0) << "1: taken at the first look, 2: taken while it changed, "
                                    "3: never taken once let go, 100: no such user";
}

// Written and let go before anyone looked: only the quiet period can free it, and no close
// will ever come, so a worker that waits for one must not be told to wait for that alone.
TEST_F(OtherUsersFile, AFileHeldOnlyByTheQuietPeriodKeepsItsTimedLooks) {
  {
    TOtherUsersWriter Writer(Path);
    ASSERT_TRUE(Writer.Valid());
  }
  TAsUser Collector(UserA, [&] {
    TChangeNotification Watch(Dir.Path());
    if (!Held()) return 1;  // the first look starts the quiet period
    // The second time, the watch is no longer new: a file held by a lease would now be left to
    // its close alone.
    Watch.WatchCloses({Path});
    if (Watch.WatchCloses({Path}) == TCloseWatch::Standing) return 2;
    if (!WaitUntil([&] { return !Held(); }, std::chrono::seconds(60))) return 3;
    return 0;
  });
  EXPECT_EQ(Collector.Wait(), 0) << "1: taken at the first look, 2: left to wait for a close "
                                    "that never comes, 3: never taken, 100: no such user";
}

}  // namespace

}  // namespace fp
