// A folder in the archive's place is refused with a clear error and left as it is.

#include <memory>
#include <string>

#include "archive/TextArchive.h"
#include "platform/exceptions.h"
#include "tests/archive/helpers.h"

namespace fp {

namespace {

TEST(HostileArchive, AFolderInItsPlaceIsRefused) {
  TTempFolder Folder;
  const fs::path Archive = Folder.Root() / "HoldText.cds";
  fs::create_directory(Archive);
  std::unique_ptr<TClientDataSet> HoldDataSet;
  try {
    PrepareArchive(HoldDataSet, Folder.Root());
    ADD_FAILURE() << "an archive was written over the folder";
  } catch (const EFCreateError& Error) {
    EXPECT_NE(std::string(Error.what()).find("HoldText.cds"), std::string::npos) << Error.what();
  }
  EXPECT_TRUE(fs::is_directory(Archive));
  EXPECT_EQ(Names(Folder.Root()), std::set<std::string>{"HoldText.cds"})
      << "no temporary file left";
}

}  // namespace

}  // namespace fp
