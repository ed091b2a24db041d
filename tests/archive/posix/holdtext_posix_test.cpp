// The reader's extraction against what a hostile user may plant in the output folder, with
// the POSIX permission bits and links that only Linux has.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/archive/helpers.h"
#include "tests/archive/holdtext_run.h"

namespace fp {

namespace {

// Sets the umask for the test's run, so that the expected bits are known.
class TUmask {
 public:
  // umask sets the new mask and returns the previous one, so one call both applies and saves. The
  // destructor restores it even when a failed ASSERT leaves the test early.
  explicit TUmask(mode_t Mask) : old_(::umask(Mask)) {}
  ~TUmask() { ::umask(old_); }
  // A copy would restore the old mask a second time, possibly while another mask is meant to be in
  // force.
  TUmask(const TUmask&) = delete;
  TUmask& operator=(const TUmask&) = delete;

 private:
  mode_t old_;
};

// Returns the whole st_mode, file type included, and does not follow links. A comparison with
// S_IFREG | 0644 therefore fails for a link left in place as well as for wrong bits.
mode_t ModeOf(const fs::path& Path) {
  struct stat Info;
  EXPECT_EQ(::lstat(Path.c_str(), &Info), 0) << Bytes(Path);
  return Info.st_mode;
}

TEST(HoldtextPosix, ForceReplacesWhatIsPlantedAtTheNameWithAPlainNewFile) {
  const TUmask Mask(022);
  TTempFolder Temp;
  const fs::path Archive = Temp.Root() / ArchiveFileName;
  const fs::path Output = Temp.Root() / "out";
  const fs::path Elsewhere = Temp.Root() / "elsewhere";
  fs::create_directories(Output);
  fs::create_directories(Elsewhere);
  struct TCase {
    const char* Name;
    const char* What;
    // Target is the name inside the output folder, Away the folder outside it. The lambdas capture
    // nothing, so they convert to a plain function pointer.
    void (*Plant)(const fs::path& Target, const fs::path& Away);
  };
  const std::vector<TCase> Cases = {
      {"SETUID.TXT", "a setuid file",
       [](const fs::path& Target, const fs::path&) {
         WriteFile(Target, "planted");
         ASSERT_EQ(::chmod(Target.c_str(), 04755), 0);
       }},
      {"SETGID.TXT", "a setgid, world-writable file",
       [](const fs::path& Target, const fs::path&) {
         WriteFile(Target, "planted");
         // chmod ignores the umask, so the world-write bit that 022 would strip at creation is
         // really set. A failed ASSERT here leaves only the lambda, not the test.
         ASSERT_EQ(::chmod(Target.c_str(), 02777), 0);
       }},
      {"LINK.TXT", "a link to a file elsewhere",
       [](const fs::path& Target, const fs::path& Away) {
         WriteFile(Away / "LINK.TXT", "planted");
         ASSERT_EQ(::chmod((Away / "LINK.TXT").c_str(), 04755), 0);
         fs::create_symlink(Away / "LINK.TXT", Target);
       }},
      {"DANGLING.TXT", "a dangling link",
       [](const fs::path& Target, const fs::path& Away) {
         fs::create_symlink(Away / "DANGLING.TXT", Target);
       }},
  };
  std::vector<std::pair<std::string, std::string>> Rows;
  // The archive holds /A/SETUID.TXT, while the checks expect SETUID.TXT directly in the output
  // folder.
  for (const TCase& Case : Cases)
    Rows.push_back({std::string("/A/") + Case.Name, std::string("content of ") + Case.Name});
  MakeArchive(Archive, Rows);
  // Planted before the run, so that every name is already taken when the extraction starts.
  for (const TCase& Case : Cases) Case.Plant(Output / Case.Name, Elsewhere);

  const TRun Run =
      Holdtext(Temp.Root(), {"extract", Bytes(Archive), "-o", Bytes(Output), "--force"});
  EXPECT_EQ(Run.ExitCode, 0) << Run.Err;
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.What);
    const fs::path Target = Output / Case.Name;
    // 0666 less the umask 022 is 0644, so no planted setuid, setgid or world-write bit may
    // survive.
    EXPECT_EQ(ModeOf(Target), S_IFREG | 0644) << "not 0666 less the umask";
    EXPECT_EQ(ReadFile(Target), std::string("content of ") + Case.Name);
  }
  EXPECT_EQ(ReadFile(Elsewhere / "LINK.TXT"), "planted") << "written through the link";
  EXPECT_EQ(ModeOf(Elsewhere / "LINK.TXT"), S_IFREG | 04755);
  EXPECT_FALSE(fs::exists(Elsewhere / "DANGLING.TXT")) << "created through the link";
  // The exact set also catches a temporary file left behind in the output folder.
  EXPECT_EQ(Names(Output),
            (std::set<std::string>{"SETUID.TXT", "SETGID.TXT", "LINK.TXT", "DANGLING.TXT"}));
}

}  // namespace

}  // namespace fp
