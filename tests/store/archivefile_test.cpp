// The archive file's contracts the store engine stands on: after Close every call but Identity
// raises, Identity answers what the open saw, and a second Close does nothing.

#include <gtest/gtest.h>

#include <string>

#include "platform/archivestore.h"
#include "tests/store/crashstates.h"

namespace fp {

namespace {

using namespace crash;

TEST(ArchiveFile, AfterCloseCallsRaiseIdentityStaysAndASecondCloseDoesNothing) {
  TTempDir Folder("archivefile");
  const fs::path Path = Folder.Path() / "file.cds";
  WriteBytes(Path, "contents");
  const auto File = TArchiveFile::Open(Path, true);
  ASSERT_TRUE(File);
  const std::string Identity = File->Identity();
  File->Close();
  EXPECT_EQ(File->Identity(), Identity);
  EXPECT_NO_THROW(File->Close());
  char Byte = 0;
  EXPECT_THROW(File->Size(), EOSError);
  EXPECT_THROW(File->ReadAt(0, &Byte, 1), EOSError);
  EXPECT_THROW(File->WriteAt(0, "x", 1), EFCreateError);
  EXPECT_THROW(File->Cut(1), EFCreateError);
  EXPECT_THROW(File->Flush(), EFCreateError);
  EXPECT_EQ(ReadBytes(Path), "contents");
}

TEST(ArchiveFile, AFolderInItsPlaceIsRefusedAndLeftAlone) {
  TTempDir Folder("archivefile");
  const fs::path Path = Folder.Path() / "folder.cds";
  fs::create_directory(Path);
  EXPECT_THROW(TArchiveFile::Open(Path, false), EFOpenError);
  EXPECT_THROW(TArchiveFile::Open(Path, true), EFCreateError);
  EXPECT_TRUE(fs::is_directory(Path));
}

}  // namespace

}  // namespace fp
