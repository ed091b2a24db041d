#include "archive/ArchiveSchema.h"

#include "format/pathbytes.h"
#include "platform/sysutils.h"

namespace fp {

void DefineArchiveFields(TFieldDefs& FieldDefs) {
  FieldDefs.Add(KeyFieldName, ftString, KeyFieldSize, true);
  FieldDefs.Add(ContentsFieldName, ftBlob, 0, false);
  FieldDefs.Add(NameFieldName, ftString, KeyFieldSize, false);
}

// Byte-wise is letter-wise here: in UTF-8 a byte in a-z is always that ASCII letter.
std::string ArchiveKey(const std::filesystem::path& FileName) {
  return AsciiUpperCase(PathBytes(FileName));
}

}  // namespace fp
