// A whole rewrite in which an edited record's held file cannot be read writes that record as it
// stood, names that file as unread (so the store keeps it in the folder), and the row then stands
// where the new file holds it: its contents read back from the dataset and from the file alike,
// and a later replacement erases only its own frame.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/faults.h"
#include "tests/archive/helpers.h"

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
  TFault Fault;
  Fault.Call = TSyscall::Read;
  Fault.PathFilter = "k.txt";
  Fault.Lasting = true;
  ClearFaults();
  InjectFault(Fault);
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

}  // namespace
