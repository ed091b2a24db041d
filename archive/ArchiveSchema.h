#pragma once
// The text archive's schema: its file name, its two fields and the key a path is stored
// under. The program, the reader, the tests and the benchmarks all take these facts from here.
// Any thread.

#include <filesystem>
#include <string>

#include "platform/dataset.h"

namespace fp {

// The archive's name, in the folder whose text files it keeps.
constexpr char ArchiveFileName[] = "HoldText.cds";

// The fields by name and position: the key (a required string) first, the contents (a blob)
// second, the collected file's exact path (a string, null in records of version 1 files) third.
constexpr char KeyFieldName[] = "Filename";
constexpr char ContentsFieldName[] = "File";
constexpr char NameFieldName[] = "Name";
constexpr int KeyField = 0, ContentsField = 1, NameField = 2;

// The declared size of the key field: room for the longest path either system can name (32767
// UTF-16 units on Windows, three bytes each at most in UTF-8), so a key is never cut and two
// paths never meet in one record.
constexpr int KeyFieldSize = 3 * 32768;

// Adds the three fields, in their order, to the definitions of a new archive.
void DefineArchiveFields(TFieldDefs& FieldDefs);

// The archive key of a path: its bytes (UTF-8 on Windows, the path's own bytes on Linux) with
// the ASCII letters a-z turned into A-Z and nothing else changed.
std::string ArchiveKey(const std::filesystem::path& FileName);

// Whether two paths whose keys are equal may still name two files: Linux names are compared
// byte for byte, Windows names without regard to case.
constexpr bool NamesDifferInCase = sizeof(std::filesystem::path::value_type) == 1;

}  // namespace fp
