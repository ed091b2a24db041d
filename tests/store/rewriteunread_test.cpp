// A whole rewrite in which an edited record's held file cannot be read writes that record as it
// stood, names that file as unread (so the store keeps it in the folder), and the row then stands
// where the new file holds it: its contents read back from the dataset and from the file alike,
// and a later replacement erases only its own frame.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/faults.h"
#include "tests/archive/helpers.h"

namespace fp {

namespace {

TEST(RewriteUnread, AnEditedRecordWhoseFileCannotBeReadStandsWhereTheNewFileHoldsIt) {
  TTempFolder Temp;
  const fs::path Archive = Temp.Root() / ArchiveFileName, A = Temp.Root() / "a.txt",
                 K = Temp.Root() / "k.txt";
  std::unique_ptr<TClientDataSet> HoldDataSet;
  PrepareArchive(HoldDataSet, Temp.Root());
  // Two stores, so that the rewrite moves k's record (one commit fewer before it).
  WriteFile(A, "alpha");
  StoreHeld(*HoldDataSet, A);
  WriteFile(K, "kept before");
  StoreHeld(*HoldDataSet, K);

  TClientDataSet& DataSet = *HoldDataSet;
  DataSet.Open();
  WriteFile(K, "new contents");
  auto Held = TExclusiveFile::Open(K);
  ASSERT_TRUE(DataSet.FindKey({ArchiveKey(K)}));
  DataSet.Edit();
  DataSet.Fields[ContentsField].AsBlobField().LoadFromFile(*Held);
  DataSet.Post();
  FailEveryReadOf("k.txt");
  DataSet.SaveToFile();
  ClearFaults();
  // Named by its file, so that the store keeps that file in the folder.
  ASSERT_EQ(DataSet.UnreadFiles.size(), 1u);
  EXPECT_EQ(DataSet.UnreadFiles[0].first, Held.get());
  ASSERT_TRUE(DataSet.FindKey({ArchiveKey(K)}));
  EXPECT_EQ(DataSet.Fields[ContentsField].AsString(), "kept before");
  DataSet.Close();
  Held.reset();
  EXPECT_EQ(Records(Archive), (std::map<std::string, std::string>{{ArchiveKey(A), "alpha"},
                                                                  {ArchiveKey(K), "kept before"}}));

  // The next replacement of k erases k's old frame and nothing of a's.
  WriteFile(K, "replaced");
  StoreHeld(*HoldDataSet, K);
  EXPECT_EQ(Records(Archive), (std::map<std::string, std::string>{{ArchiveKey(A), "alpha"},
                                                                  {ArchiveKey(K), "replaced"}}));
}

// The same through the program's store: the third store of a 1.1 MiB file is a compaction (dead
// space would pass the live records plus 1 MiB), and its read fails. The file stays in the
// folder, named as failed, and the archive keeps the version before.
TEST(RewriteUnread, ACompactingStoreKeepsTheTextFileItCouldNotRead) {
  TTempFolder Temp;
  const fs::path Archive = Temp.Root() / ArchiveFileName, K = Temp.Root() / "k.txt";
  std::unique_ptr<TClientDataSet> HoldDataSet;
  PrepareArchive(HoldDataSet, Temp.Root());
  const std::string First(1100 << 10, '1'), Second(1100 << 10, '2');
  WriteFile(K, First);
  StoreHeld(*HoldDataSet, K);
  WriteFile(K, Second);
  StoreHeld(*HoldDataSet, K);
  const auto Before = fs::file_size(Archive);
  WriteFile(K, "third");
  FailEveryReadOf("k.txt");
  const auto Failures = StoreHeldFiles(*HoldDataSet, {K});
  ClearFaults();
  EXPECT_LT(fs::file_size(Archive), Before) << "the store compacted";
  ASSERT_EQ(Failures.size(), 1u);
  EXPECT_EQ(Failures[0].first, K);
  EXPECT_TRUE(fs::exists(K)) << "its contents were never written";
  EXPECT_EQ(Records(Archive), (std::map<std::string, std::string>{{ArchiveKey(K), Second}}));
  EXPECT_TRUE(StoreHeldFiles(*HoldDataSet, {K}).empty());
  EXPECT_EQ(Records(Archive), (std::map<std::string, std::string>{{ArchiveKey(K), "third"}}));
}

}  // namespace

}  // namespace fp
