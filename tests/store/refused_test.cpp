// A refused archive is not read again until it changes (identity, size, write time): the store
// is retried on a schedule, and a large damaged archive would be read whole each time.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/faults.h"
#include "tests/store/crashstates.h"

namespace fp {

namespace {

using namespace crash;

std::string OpenError(TClientDataSet& DataSet, int& Reads) {
  ClearFaults();
  std::string Error;
  try {
    DataSet.Open();
  } catch (const Exception& Refused) {
    Error = Refused.Message();
  }
  Reads = CallCount(TSyscall::Read);
  return Error;
}

TEST(Refused, ARefusedArchiveIsNotReadAgainUntilItChanges) {
  TTempDir Folder("refused");
  ASSERT_TRUE(Store(Folder.Path(), {{"a.txt", std::string(5000, 'a')}, {"b.txt", "b"}}));
  const fs::path Archive = ArchiveIn(Folder.Path());
  std::string Bytes = ReadBytes(Archive);
  Bytes[200] ^= 0x01;  // a's contents
  WriteBytes(Archive, Bytes);
  TClientDataSet DataSet;
  DataSet.FileName = Archive;
  int Reads = 0;
  const std::string First = OpenError(DataSet, Reads);
  ASSERT_NE(First, "");
  EXPECT_GT(Reads, 0);
  EXPECT_EQ(OpenError(DataSet, Reads), First);
  EXPECT_EQ(Reads, 0) << "read again, unchanged";
  // A new write time: read again.
  fs::last_write_time(Archive, fs::last_write_time(Archive) + std::chrono::seconds(5));
  EXPECT_EQ(OpenError(DataSet, Reads), First);
  EXPECT_GT(Reads, 0);
  // Repaired (same size and name): it loads.
  Bytes[200] ^= 0x01;
  WriteBytes(Archive, Bytes);
  EXPECT_EQ(OpenError(DataSet, Reads), "");
  EXPECT_EQ(DataSet.RecordCount(), 2);
  DataSet.Close();
}

}  // namespace

}  // namespace fp
