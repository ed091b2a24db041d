// The folder lock: one holder per folder, whatever the spelling, until it is let go.

#include "platform/instancelock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/exceptions.h"
#include "platform/faults.h"
#include "tests/support/support.h"

namespace fp {

namespace fs = std::filesystem;

namespace {

// A lock belongs to the folder and not to the text of its path. Each row takes the lock afresh
// under the plain path, tries the other spelling while it is held, and tries it again after the
// release.
TEST(FolderLock, AnySpellingOfAHeldFolderIsRefusedUntilTheHolderLetsGo) {
  TTempDir Temp("lock");
  const fs::path Folder = Temp.Path() / "watched";
  // The subfolder is there only so that the spelling through "sub" and ".." can be resolved.
  fs::create_directories(Folder / "sub");
  struct TSpelling {
    const char* What;
    fs::path Path;
  };
  std::vector<TSpelling> Spellings = {
      {"the same path", Folder},
      {"a trailing separator", Folder / ""},
      {"a dot element", Folder / "."},
      {"through a subfolder and back", Folder / "sub" / ".."},
  };
  // Where names are compared without case, another case is one more spelling of the folder.
  const fs::path Upper = Temp.Path() / "WATCHED";
  // Where case matters this path does not exist, and TryAcquire would raise instead of answering
  // null.
  if (fs::exists(Upper)) Spellings.push_back({"upper case", Upper});
  for (const auto& Spelling : Spellings) {
    SCOPED_TRACE(Spelling.What);
    auto Held = TFolderLock::TryAcquire(Folder);
    ASSERT_NE(Held, nullptr);
    EXPECT_EQ(TFolderLock::TryAcquire(Spelling.Path), nullptr) << Utf8(Spelling.Path);
    // Destroying the holder is what releases the lock.
    Held.reset();
    // The lock gained here is a temporary and is gone after the statement, so the next row finds
    // the folder free.
    EXPECT_NE(TFolderLock::TryAcquire(Spelling.Path), nullptr) << Utf8(Spelling.Path);
  }
}

TEST(FolderLock, FoldersAreLockedIndependentlyAndNothingIsCreatedInThem) {
  TTempDir Temp("lock");
  const fs::path One = Temp.Path() / "one", Other = Temp.Path() / "other";
  fs::create_directories(One / "inner");
  fs::create_directories(Other);
  // The results are kept in variables so that all three locks are held at the same time.
  auto HeldOne = TFolderLock::TryAcquire(One);
  auto HeldOther = TFolderLock::TryAcquire(Other);
  auto HeldInner = TFolderLock::TryAcquire(One / "inner");
  EXPECT_NE(HeldOne, nullptr);
  EXPECT_NE(HeldOther, nullptr);
  EXPECT_NE(HeldInner, nullptr) << "a subfolder is a folder of its own";
  // Checked while the lock is held. "one" could not serve here, as it contains "inner".
  EXPECT_TRUE(fs::is_empty(Other));
}

TEST(FolderLock, AFolderThatCannotBeOpenedRaisesWithItsName) {
  TTempDir Temp("lock");
  const fs::path Missing = Temp.Path() / "missing";
  try {
    TFolderLock::TryAcquire(Missing);
    ADD_FAILURE() << "no error";
  } catch (const EOSError& E) {
    EXPECT_NE(std::string(E.what()).find("missing"), std::string::npos) << E.what();
    EXPECT_EQ(E.Kind(), TErrorKind::NotFound) << E.what();
  }
  // The same path through the seam: the open's own failure, classified as it was raised.
  fs::create_directories(Missing);
  // The folder exists now, so only the injected fault can make the open fail.
  TFault Refused;
  Refused.Call = TSyscall::Open;
  Refused.Error = TErrorKind::AccessDenied;
  InjectFault(Refused);
  try {
    TFolderLock::TryAcquire(Missing);
    ADD_FAILURE() << "no error";
  } catch (const EOSError& E) {
    EXPECT_EQ(E.Kind(), TErrorKind::AccessDenied) << E.what();
  }
  // Must come before the last attempt, which needs a real open. The checks above do not leave the
  // test when they fail, so this is still reached.
  ClearFaults();
  EXPECT_NE(TFolderLock::TryAcquire(Missing), nullptr);
}

}  // namespace

}  // namespace fp
