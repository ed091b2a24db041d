// Linux: the archive as an attack surface. Whatever takes the archive's name (a pipe, a link to
// another user's archive, a dangling link) is refused with a clear error and never written; what
// the program writes is private, and a rewrite keeps the owner's permission bits.

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "archive/TextArchive.h"
#include "platform/exceptions.h"
#include "tests/archive/helpers.h"

namespace fp {

namespace {

// One way of occupying the archive's name, and what the refusal has to look like. Each entry of
// the table below runs as its own instance of the parameterised test.
struct THostileArchive {
  const char* Name;
  // Puts the entry in the archive's place; Elsewhere is another user's folder.
  std::function<void(const fs::path& Archive, const fs::path& Elsewhere)> Make;
  // When true, a return from PrepareArchive is itself a failure. When false, the refusal may come
  // from PrepareArchive or from StoreHeld, since both calls share one try block.
  bool PrepareRefuses;  // refused already at start-up (nothing there to read)
  // Searched for as a substring of the message, so the wording around it may change without
  // breaking the test.
  const char* Said;
};

const THostileArchive HostileArchives[] = {
    {"Fifo", [](const fs::path& Archive, const fs::path&) { mkfifo(Archive.c_str(), 0666); }, false,
     "Not a regular file"},
    {"LinkToAnotherArchive",
     [](const fs::path& Archive, const fs::path& Elsewhere) {
       MakeArchive(Elsewhere / "other.cds", {{"THEIRS", "theirs"}});
       // 0777 without the three execute bits is 0666: everybody may write the target, so its
       // permission bits cannot be what stops a write through the link.
       fs::permissions(Elsewhere / "other.cds", fs::perms::all & ~fs::perms::owner_exec &
                                                    ~fs::perms::group_exec &
                                                    ~fs::perms::others_exec);
       fs::create_symlink(Elsewhere / "other.cds", Archive);
     },
     false, "symbolic link"},
    {"DanglingLink",
     [](const fs::path& Archive, const fs::path& Elsewhere) {
       // new.cds is never made, so a write that followed the link would create it and change the
       // listing of Elsewhere.
       fs::create_symlink(Elsewhere / "new.cds", Archive);
     },
     true, "symbolic link"},
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const THostileArchive& Case, std::ostream* Out) { *Out << Case.Name; }

class HostileArchive : public testing::TestWithParam<THostileArchive> {};

TEST_P(HostileArchive, IsRefusedAndNothingIsWritten) {
  const THostileArchive& Case = GetParam();
  TTempFolder Folder, Elsewhere;
  const fs::path Archive = Folder.Root() / "HoldText.cds";
  Case.Make(Archive, Elsewhere.Root());
  // Taken after Make, so that what the case itself puts there counts as the state to be preserved.
  const auto ElsewhereBefore = Names(Elsewhere.Root());
  const std::string TheirsBefore =
      fs::exists(Elsewhere.Root() / "other.cds") ? ReadFile(Elsewhere.Root() / "other.cds") : "";
  // symlink_status does not follow links, so a dangling link is seen as a link and not as a
  // missing file.
  const auto Kind = fs::symlink_status(Archive).type();

  std::unique_ptr<TClientDataSet> HoldDataSet;
  const fs::path Text = Folder.Root() / "a.txt";
  try {
    PrepareArchive(HoldDataSet, Folder.Root());
    EXPECT_FALSE(Case.PrepareRefuses) << "an archive was written through the link";
    WriteFile(Text, "mine");
    StoreHeld(*HoldDataSet, Text);
    // Reached only if neither call threw. It records the failure without leaving the test, so the
    // checks below still run.
    ADD_FAILURE() << "stored into it";
  } catch (const Exception& Error) {
    EXPECT_NE(std::string(Error.what()).find(Case.Said), std::string::npos) << Error.what();
    EXPECT_NE(std::string(Error.what()).find("HoldText.cds"), std::string::npos) << Error.what();
  }
  EXPECT_EQ(fs::symlink_status(Archive).type(), Kind) << "the entry is left as it was";
  EXPECT_EQ(Names(Elsewhere.Root()), ElsewhereBefore) << "nothing was created elsewhere";
  if (!TheirsBefore.empty()) {
    EXPECT_EQ(ReadFile(Elsewhere.Root() / "other.cds"), TheirsBefore);
  }
  // The text file is written only once PrepareArchive has returned, so there may be none to check.
  if (fs::exists(Text)) {
    EXPECT_EQ(ReadFile(Text), "mine") << "the text file is kept";
  }
  const auto Left = Names(Folder.Root());
  // Any further name, such as a temporary file left by the refused store, fails here.
  for (const auto& Name : Left) EXPECT_TRUE(Name == "HoldText.cds" || Name == "a.txt") << Name;
}

INSTANTIATE_TEST_SUITE_P(Entries, HostileArchive, testing::ValuesIn(HostileArchives),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// The mask drops the file type but keeps setuid, setgid and sticky beside the nine permission
// bits, so 06755 and 0755 stay distinct.
mode_t ModeOf(const fs::path& Path) {
  struct stat St {};
  EXPECT_EQ(lstat(Path.c_str(), &St), 0);
  return St.st_mode & 07777;
}

TEST(ArchiveMode, ANewArchiveIsTheOwnersAloneWhateverTheUmask) {
  TTempFolder Folder;
  // With an empty umask nothing is stripped from the mode a file is created with, so 0600 has to
  // come from the program. The mask belongs to the whole process and is put back before the check.
  const mode_t Saved = umask(0);
  std::unique_ptr<TClientDataSet> HoldDataSet;
  PrepareArchive(HoldDataSet, Folder.Root());
  umask(Saved);
  EXPECT_EQ(ModeOf(Folder.Root() / "HoldText.cds"), 0600u);
}

TEST(ArchiveMode, ARewriteKeepsThePermissionBitsButNeverSetuidOrSetgid) {
  // Mode given, then mode expected: 06755 loses 04000 and 02000 and becomes 0755.
  const std::pair<mode_t, mode_t> Modes[] = {{0640, 0640}, {0604, 0604}, {06755, 0755}};
  for (const auto& [Given, Kept] : Modes) {
    // The trace shows the mode in decimal: 0640 appears as 416.
    SCOPED_TRACE(std::to_string(Given));
    TTempFolder Folder;
    std::unique_ptr<TClientDataSet> HoldDataSet;
    PrepareArchive(HoldDataSet, Folder.Root());
    const fs::path Archive = Folder.Root() / "HoldText.cds";
    ASSERT_EQ(chmod(Archive.c_str(), Given), 0);
    const fs::path Text = Folder.Root() / "a.txt";
    WriteFile(Text, "mine");
    // A file created with mode 0640 under this mask would end up as 0600.
    const mode_t Saved = umask(077);  // the kept bits are not narrowed by the umask either
    StoreHeld(*HoldDataSet, Text);
    umask(Saved);
    // Shows that the store took the file; otherwise a store that did nothing would pass the mode
    // check for 0640 and 0604.
    EXPECT_FALSE(fs::exists(Text));
    EXPECT_EQ(ModeOf(Archive), Kept);
  }
}

}  // namespace

}  // namespace fp
