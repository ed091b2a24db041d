// What a collected file costs the Windows build at its floor, and what each call on it costs, on
// the system it runs on (meant for Wine, where every call on a file may be a round trip to the
// Wine server). The floor is the least a safe collection does per file: the listing's share, the
// exclusive open, one read, the mark for deletion and the close; the batch's content goes to
// one archive file, flushed once. Each look the program adds to that sequence can be switched
// on, and every call is timed on its own, so that one run tells the floor, the cost of each
// look, and how far the program's own time is from the floor.
//
// Usage: win32_floor_bench FOLDER COUNT [look...]
//   Makes COUNT files of 1 KiB named b<N>.txt in FOLDER (not timed), then collects them all;
//   with "present" the COUNT files are there already (made by a native program, say), and the
//   run's calls can be traced from outside as they are only the collection's.
//   Looks: basic, standard (GetFileInformationByHandleEx of that class), info
//   (GetFileInformationByHandle), type (GetFileType), exbasic (the listing by FindFirstFileExW,
//   FindExInfoBasic and FIND_FIRST_EX_LARGE_FETCH), network (NtQueryInformationFile of
//   FileNetworkOpenInformation: the attributes and the size in one call), relative (each file
//   opened by NtCreateFile by its name alone, relative to a handle of the folder opened once),
//   id (GetFileInformationByHandleEx of FileIdInfo: the volume and the file's number).
// Prints the wall time, the time per file, and for each call its count and its time per call.

#include <windows.h>
#include <winternl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

double Now() {
  static const double Frequency = [] {
    LARGE_INTEGER F;
    QueryPerformanceFrequency(&F);
    return static_cast<double>(F.QuadPart);
  }();
  LARGE_INTEGER T;
  QueryPerformanceCounter(&T);
  return static_cast<double>(T.QuadPart) / Frequency;
}

struct TCall {
  const char* Name;
  long Count = 0;
  double Seconds = 0;
};

enum ECall {
  List,
  Open,
  Basic,
  Standard,
  Network,
  Id,
  Info,
  Type,
  Read,
  Mark,
  Close,
  Commit,
  CallCount
};

TCall Calls[CallCount] = {{"FindNextFileW"},
                          {"CreateFileW"},
                          {"GetFileInformationByHandleEx(FileBasicInfo)"},
                          {"GetFileInformationByHandleEx(FileStandardInfo)"},
                          {"NtQueryInformationFile(FileNetworkOpenInformation)"},
                          {"GetFileInformationByHandleEx(FileIdInfo)"},
                          {"GetFileInformationByHandle"},
                          {"GetFileType"},
                          {"ReadFile"},
                          {"SetFileInformationByHandle(FileDispositionInfo)"},
                          {"CloseHandle"},
                          {"WriteFile + FlushFileBuffers (batch)"}};

// Runs Call, adds its time to Kind's, answers what it answered.
template <typename F>
auto Timed(ECall Kind, F Call) {
  const double Start = Now();
  auto Result = Call();
  Calls[Kind].Seconds += Now() - Start;
  ++Calls[Kind].Count;
  return Result;
}

bool Make(const std::wstring& Folder, int Count) {
  std::vector<char> Bytes(1024, 'x');
  for (int I = 0; I < Count; ++I) {
    const std::wstring Name = Folder + L"\\b" + std::to_wstring(I) + L".txt";
    HANDLE File = CreateFileW(Name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (File == INVALID_HANDLE_VALUE) return false;
    DWORD Put = 0;
    const BOOL Wrote = WriteFile(File, Bytes.data(), 1024, &Put, nullptr);
    CloseHandle(File);
    if (!Wrote) return false;
  }
  return true;
}

}  // namespace

std::wstring Wide(const char* Text) {
  std::wstring Result(std::strlen(Text) * 2 + 1, L'\0');
  const int Length =
      MultiByteToWideChar(CP_ACP, 0, Text, -1, Result.data(), static_cast<int>(Result.size()));
  Result.resize(Length > 0 ? static_cast<std::size_t>(Length - 1) : 0);
  return Result;
}

int main(int Argc, char** Argv) {
  if (Argc < 3) {
    std::fprintf(stderr,
                 "usage: win32_floor_bench FOLDER COUNT "
                 "[basic|standard|network|id|info|type|exbasic|relative|plainread|present]...\n");
    return 2;
  }
  const std::wstring Folder = Wide(Argv[1]);
  const int Count = std::atoi(Argv[2]);
  bool Look[CallCount] = {};
  bool ExBasic = false, Present = false, PlainRead = false, Relative = false;
  std::string Looks;
  for (int I = 3; I < Argc; ++I) {
    const std::string Word = Argv[I];
    if (Word == "basic") {
      Look[Basic] = true;
    } else if (Word == "standard") {
      Look[Standard] = true;
    } else if (Word == "network") {
      Look[Network] = true;
    } else if (Word == "id") {
      Look[Id] = true;
    } else if (Word == "relative") {
      Relative = true;
    } else if (Word == "info") {
      Look[Info] = true;
    } else if (Word == "type") {
      Look[Type] = true;
    } else if (Word == "exbasic") {
      ExBasic = true;
    } else if (Word == "plainread") {
      PlainRead = true;
    } else if (Word == "present") {
      Present = true;
    } else {
      std::fprintf(stderr, "unknown look %s\n", Word.c_str());
      return 2;
    }
    Looks += " " + Word;
  }
  CreateDirectoryW(Folder.c_str(), nullptr);
  if (!Present && !Make(Folder, Count)) {
    std::fprintf(stderr, "cannot make the files\n");
    return 1;
  }
  const std::wstring Archive = Folder + L"\\archive.bin";
  HANDLE Store = CreateFileW(Archive.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  if (Store == INVALID_HANDLE_VALUE) return 1;

  // The folder's own handle, for the opens relative to it; opened before the clock starts, as
  // a program opens it once.
  HANDLE Root = INVALID_HANDLE_VALUE;
  if (Relative) {
    Root = CreateFileW(Folder.c_str(), FILE_LIST_DIRECTORY | SYNCHRONIZE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (Root == INVALID_HANDLE_VALUE) return 1;
  }

  const double Start = Now();
  const std::wstring Pattern = Folder + L"\\*.txt";
  WIN32_FIND_DATAW Data;
  HANDLE Listing = ExBasic
                       ? FindFirstFileExW(Pattern.c_str(), FindExInfoBasic, &Data,
                                          FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH)
                       : FindFirstFileW(Pattern.c_str(), &Data);
  Calls[List].Seconds += Now() - Start;
  ++Calls[List].Count;
  std::vector<std::uint8_t> Batch;
  std::vector<std::uint8_t> Chunk(65536);
  long Collected = 0, Refused = 0;
  for (bool More = Listing != INVALID_HANDLE_VALUE; More;
       More = Timed(List, [&] { return FindNextFileW(Listing, &Data); }) != FALSE) {
    if (Data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    const std::wstring Path = Folder + L"\\" + Data.cFileName;
    HANDLE File = Timed(Open, [&] {
      if (!Relative)
        return CreateFileW(Path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                           nullptr);
      UNICODE_STRING Name;
      Name.Buffer = Data.cFileName;
      Name.Length = static_cast<USHORT>(wcslen(Data.cFileName) * sizeof(wchar_t));
      Name.MaximumLength = Name.Length;
      OBJECT_ATTRIBUTES Attributes;
      InitializeObjectAttributes(&Attributes, &Name, OBJ_CASE_INSENSITIVE, Root, nullptr);
      IO_STATUS_BLOCK Status{};
      HANDLE Opened = INVALID_HANDLE_VALUE;
      constexpr ULONG OpenReparsePoint = 0x00200000;  // FILE_OPEN_REPARSE_POINT
      const NTSTATUS Result = NtCreateFile(
          &Opened, GENERIC_READ | GENERIC_WRITE | DELETE | SYNCHRONIZE, &Attributes, &Status,
          nullptr, FILE_ATTRIBUTE_NORMAL, 0, FILE_OPEN,
          FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | OpenReparsePoint, nullptr, 0);
      return Result >= 0 ? Opened : INVALID_HANDLE_VALUE;
    });
    if (File == INVALID_HANDLE_VALUE) {
      ++Refused;
      continue;
    }
    bool Plain = true;
    FILE_BASIC_INFO BasicInfo{};
    FILE_STANDARD_INFO StandardInfo{};
    BY_HANDLE_FILE_INFORMATION Whole{};
    if (Look[Basic])
      Plain &=
          Timed(Basic, [&] {
            return GetFileInformationByHandleEx(File, FileBasicInfo, &BasicInfo, sizeof BasicInfo);
          }) != FALSE;
    if (Look[Standard])
      Plain &= Timed(Standard, [&] {
                 return GetFileInformationByHandleEx(File, FileStandardInfo, &StandardInfo,
                                                     sizeof StandardInfo);
               }) != FALSE;
    if (Look[Network]) {
      FILE_NETWORK_OPEN_INFORMATION Open{};
      IO_STATUS_BLOCK Status{};
      Plain &= Timed(Network, [&] {
                 return NtQueryInformationFile(File, &Status, &Open, sizeof Open,
                                               FileNetworkOpenInformation);
               }) >= 0;
    }
    if (Look[Id]) {
      // FileIdInfo: a class of Windows 8 and later, beyond the SDK level the build targets.
      struct {
        ULONGLONG VolumeSerialNumber;
        BYTE FileId[16];
      } IdInfo{};
      Plain &= Timed(Id, [&] {
                 return GetFileInformationByHandleEx(
                     File, static_cast<FILE_INFO_BY_HANDLE_CLASS>(18), &IdInfo, sizeof IdInfo);
               }) != FALSE;
    }
    if (Look[Info])
      Plain &= Timed(Info, [&] { return GetFileInformationByHandle(File, &Whole); }) != FALSE;
    if (Look[Type]) Plain &= Timed(Type, [&] { return GetFileType(File); }) == FILE_TYPE_DISK;
    if (Plain) {
      OVERLAPPED At{};
      DWORD Got = 0;
      Timed(Read, [&] {
        return ReadFile(File, Chunk.data(), static_cast<DWORD>(Chunk.size()), &Got,
                        PlainRead ? nullptr : &At);
      });
      Batch.insert(Batch.end(), Chunk.begin(), Chunk.begin() + Got);
      FILE_DISPOSITION_INFO Disposition{};
      Disposition.DeleteFile = TRUE;
      Timed(Mark, [&] {
        return SetFileInformationByHandle(File, FileDispositionInfo, &Disposition,
                                          sizeof Disposition);
      });
      ++Collected;
    } else {
      ++Refused;
    }
    Timed(Close, [&] { return CloseHandle(File); });
  }
  if (Listing != INVALID_HANDLE_VALUE) FindClose(Listing);
  if (Root != INVALID_HANDLE_VALUE) CloseHandle(Root);
  Timed(Commit, [&] {
    DWORD Put = 0;
    return WriteFile(Store, Batch.data(), static_cast<DWORD>(Batch.size()), &Put, nullptr) &&
           FlushFileBuffers(Store);
  });
  const double Seconds = Now() - Start;
  CloseHandle(Store);
  DeleteFileW(Archive.c_str());

  std::printf("floor%s: %ld files collected, %ld refused, %.3f s, %.1f us a file\n", Looks.c_str(),
              Collected, Refused, Seconds,
              Collected ? Seconds * 1e6 / static_cast<double>(Collected) : 0.0);
  for (const TCall& Call : Calls)
    if (Call.Count)
      std::printf("  %-50s %7ld calls %8.1f us a call\n", Call.Name, Call.Count,
                  Call.Seconds * 1e6 / static_cast<double>(Call.Count));
  return Collected == Count ? 0 : 1;
}
