// files.h comes before <windows.h>: its attribute constants share the names of the SDK's
// macros, which must not be defined yet when it is read.
// clang-format off
#include "platform/files.h"
#include <windows.h>
// clang-format on

#include <gtest/gtest.h>

#include <cwctype>
#include <fstream>
#include <string>

#include "platform/exceptions.h"
#include "tests/platform/entries.h"
#include "tests/support/support.h"

namespace fp {

bool MakeFifo(const std::filesystem::path&) { return false; }
bool MakeSocket(const std::filesystem::path&) { return false; }

namespace {

namespace fs = std::filesystem;

// The file of exactly this name in Folder, in the "\\?\" form, which takes the name as it is:
// by its plain path Win32 would open the device the name stands for.
fs::path LiteralPath(const fs::path& Folder, const std::wstring& Name) {
  return L"\\\\?\\" + fs::absolute(Folder).make_preferred().wstring() + L"\\" + Name;
}

bool MakeLiteral(const fs::path& Folder, const std::wstring& Name, const std::string& Content) {
  HANDLE File = CreateFileW(LiteralPath(Folder, Name).c_str(), GENERIC_WRITE, 0, nullptr,
                            CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (File == INVALID_HANDLE_VALUE) return false;
  DWORD Put = 0;
  const BOOL Wrote =
      WriteFile(File, Content.data(), static_cast<DWORD>(Content.size()), &Put, nullptr);
  CloseHandle(File);
  return Wrote && Put == Content.size();
}

std::string ReadLiteral(const fs::path& Folder, const std::wstring& Name) {
  std::ifstream In(LiteralPath(Folder, Name), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), {});
}

struct TDeviceName {
  const wchar_t* Name;
  bool Device;  // Win32 opens a device by this name in any folder
};

class DeviceNames : public testing::TestWithParam<TDeviceName> {};

// A text file named as a device is never taken for a file: the open by its name reaches the
// device, which is refused for what it is, and the file itself is left with its bytes. A name
// that only looks like one is an ordinary file.
TEST_P(DeviceNames, AreNeverTakenForTheFileOfThatName) {
  const TDeviceName& Case = GetParam();
  TTempDir Folder("devices");
  ASSERT_TRUE(MakeLiteral(Folder.Path(), Case.Name, "kept"));
  const fs::path Path = Folder.Path() / Case.Name;
  auto Probe = TExclusiveFile::TryOpen(Path);
  EXPECT_EQ(Probe == nullptr, Case.Device) << "the release test's open";
  Probe.reset();
  if (Case.Device) {
    try {
      TExclusiveFile::Open(Path);
      ADD_FAILURE() << "the store's open took it";
    } catch (const EFOpenError& Error) {
      const std::string Text = Error.what();
      EXPECT_NE(Text.find("Not a regular file"), std::string::npos) << Text;
    }
    EXPECT_EQ(ReadLiteral(Folder.Path(), Case.Name), "kept");
    // By its plain path the folder's removal could not reach it either.
    EXPECT_TRUE(DeleteFileW(LiteralPath(Folder.Path(), Case.Name).c_str()));
  } else {
    auto File = TExclusiveFile::Open(Path);
    const auto Bytes = File->ReadAll();
    EXPECT_EQ(std::string(Bytes.begin(), Bytes.end()), "kept");
    EXPECT_TRUE(File->DeleteAndClose());
  }
}

INSTANTIATE_TEST_SUITE_P(Entries, DeviceNames,
                         testing::Values(TDeviceName{L"nul.txt", true},
                                         TDeviceName{L"COM1.txt", true},
                                         TDeviceName{L"Aux.txt", true},
                                         TDeviceName{L"COM0.txt", false},
                                         TDeviceName{L"nulls.txt", false}),
                         [](const auto& Info) {
                           std::string Name;
                           for (const wchar_t C : std::wstring(Info.param.Name))
                             if (std::iswalnum(C)) Name += static_cast<char>(C);
                           return Name;
                         });

// The reads of a held file, wherever the file pointer was left: each answers the bytes at its
// offset, in any order, and the whole content after any of them.
TEST(HeldFileReads, AnswerTheirOffsetInAnyOrder) {
  TTempDir Folder("reads");
  std::string Content(70000, '\0');
  for (std::size_t I = 0; I < Content.size(); ++I) Content[I] = static_cast<char>(I * 7 % 251);
  const fs::path Path = Folder.Path() / "r.txt";
  std::ofstream(Path, std::ios::binary) << Content;
  auto File = TExclusiveFile::Open(Path);
  const struct {
    std::size_t Offset;
    std::size_t Size;
  } Reads[] = {{0, 10},    {10, 20},       {5, 5},     {69990, 100},
               {0, 65536}, {65536, 65536}, {70000, 8}, {3, 4}};
  for (const auto& Read : Reads) {
    std::string Got(Read.Size, '\0');
    Got.resize(File->ReadAt(Read.Offset, Got.data(), Got.size()));
    EXPECT_EQ(Got, Content.substr(Read.Offset, Read.Size)) << "at " << Read.Offset;
  }
  const auto Bytes = File->ReadAll();
  EXPECT_EQ(std::string(Bytes.begin(), Bytes.end()), Content);
  char Two[2];
  ASSERT_EQ(File->ReadAt(1, Two, 2), 2u);
  EXPECT_EQ(std::string(Two, 2), Content.substr(1, 2)) << "after the whole content";
  EXPECT_EQ(File->ReadAll(), Bytes);
}

}  // namespace

}  // namespace fp
