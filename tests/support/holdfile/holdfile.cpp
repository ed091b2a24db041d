// fp_holdfile read|write PATH READYFILE
//
// Stands for "another program has the file open": opens PATH for reading or for writing with
// full sharing, then creates READYFILE (which callers put in another folder, so that nothing
// changes in PATH's folder when the hold begins or ends) and waits until it is killed.
// Exit codes: 1 when PATH cannot be opened, 2 for a wrong command line.

#include <cstdio>

#ifdef _WIN32

// clang-format off
#include <windows.h>
#include <shellapi.h>  // needs <windows.h> first
// clang-format on

#include <cwchar>

int main() {
  int Argc = 0;
  wchar_t** Argv = CommandLineToArgvW(GetCommandLineW(), &Argc);
  if (!Argv || Argc != 4 || (wcscmp(Argv[1], L"read") != 0 && wcscmp(Argv[1], L"write") != 0)) {
    std::fprintf(stderr, "usage: fp_holdfile read|write PATH READYFILE\n");
    return 2;
  }
  const DWORD Access = wcscmp(Argv[1], L"read") == 0 ? GENERIC_READ : GENERIC_WRITE;
  const DWORD ShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE Held = CreateFileW(Argv[2], Access, ShareAll, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (Held == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "fp_holdfile: cannot open the file: error %lu\n", GetLastError());
    return 1;
  }
  HANDLE Ready = CreateFileW(Argv[3], GENERIC_WRITE, ShareAll, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  if (Ready == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "fp_holdfile: cannot create the ready file: error %lu\n", GetLastError());
    return 1;
  }
  CloseHandle(Ready);
  for (;;) Sleep(INFINITE);
}

#else

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

int main(int Argc, char** Argv) {
  if (Argc != 4 || (std::strcmp(Argv[1], "read") != 0 && std::strcmp(Argv[1], "write") != 0)) {
    std::fprintf(stderr, "usage: fp_holdfile read|write PATH READYFILE\n");
    return 2;
  }
  // An ordinary blocking open, as any program would make: under a lease it waits for the
  // holder to let go.
  const int Flags = std::strcmp(Argv[1], "read") == 0 ? O_RDONLY : O_WRONLY;
  const int Held = open(Argv[2], Flags | O_CLOEXEC);
  if (Held < 0) {
    std::fprintf(stderr, "fp_holdfile: cannot open the file: %s\n", std::strerror(errno));
    return 1;
  }
  const int Ready = open(Argv[3], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (Ready < 0) {
    std::fprintf(stderr, "fp_holdfile: cannot create the ready file: %s\n", std::strerror(errno));
    return 1;
  }
  close(Ready);
  for (;;) pause();
}

#endif
