#pragma once
// Turns GetLastError() codes into the platform's errors, naming the path concerned, and
// converts between the system's UTF-16 and the UTF-8 used in exception texts.

#include <windows.h>

#include <filesystem>
#include <string>

std::string WideToUtf8(const std::wstring& Text);
std::wstring Utf8ToWide(const std::string& Text);

// The system's text for an error code, without the trailing line break.
std::string SystemErrorMessage(DWORD Error);

// "<What> "<Path>". <system message>"
std::string WinErrorText(const std::string& What, const std::filesystem::path& Path, DWORD Error);
