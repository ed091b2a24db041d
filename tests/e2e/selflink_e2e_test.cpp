// Another name of the archive in the folder, seen from outside: a hard link to HoldText.cds
// named like a text file stays, is reported once as the archive, and the rest is collected.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <system_error>

#include "tests/e2e/program.h"

namespace fp {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::size_t LinesWith(const std::string& Text, const std::string& Part) {
  std::size_t Count = 0;
  for (std::size_t At = 0; (At = Text.find(Part, At)) != std::string::npos; At += Part.size())
    ++Count;
  return Count;
}

TEST(SelfLinkTest, AHardLinkToTheArchiveStaysIsReportedOnceAndTheRestIsCollected) {
#ifdef _WIN32
  GTEST_SKIP() << "the report is a message box here; the worker's tests cover the decision";
#endif
  TProgramRun Run("selflink");
  Run.Start();
  ASSERT_TRUE(Run.WaitUntilWatching()) << Run.Errors();
  const fs::path Link = Run.Folder() / "self.txt";
  std::error_code Error;
  fs::create_hard_link(Run.Archive(), Link, Error);
  ASSERT_FALSE(Error) << Error.message();
  for (int I = 0; I < 20; ++I) Run.Write("a" + std::to_string(I) + ".txt", std::to_string(I));
  for (int I = 0; I < 20; ++I) {
    const fs::path File = Run.Folder() / ("a" + std::to_string(I) + ".txt");
    ASSERT_TRUE(WaitUntil([&] { return !fs::exists(File); }, 60s)) << File << "\n" << Run.Errors();
  }
  // More stores, each changing the archive and so its other name.
  Run.Write("later.txt", "later");
  ASSERT_TRUE(WaitUntil([&] { return !fs::exists(Run.Folder() / "later.txt"); }, 60s));
  Run.RequestClose();
  ASSERT_EQ(Run.WaitForExit(), 0) << Run.Errors();
  EXPECT_TRUE(fs::exists(Link));
  EXPECT_TRUE(fs::equivalent(Link, Run.Archive()));
  const std::string Errors = Run.Errors();
  EXPECT_EQ(LinesWith(Errors, "self.txt"), 1u) << Errors;
  EXPECT_EQ(LinesWith(Errors, "own archive"), 1u) << Errors;
  EXPECT_EQ(LinesWith(Errors, "cannot be written"), 0u) << Errors;
  std::set<std::string> Keys;
  for (const auto& Record : Run.List()) Keys.insert(Record.Key);
  for (int I = 0; I < 20; ++I)
    EXPECT_EQ(Keys.count(Run.KeyOf("a" + std::to_string(I) + ".txt")), 1u) << I;
  EXPECT_EQ(Keys.count(Run.KeyOf("self.txt")), 0u) << "nothing of the link is stored";
}

}  // namespace

}  // namespace fp
