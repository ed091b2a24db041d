// What a survey of a widely damaged archive costs (holdtext verify and salvage read it so):
// archives of 1,000 to 8,000 records of 200 bytes, every record damaged, once in its contents
// (its head still names it) and once in its head (the reader must find the next frame), beside
// the same archive sound. The survey must take time in proportion to the file.
//
// Usage: verify_bench [--keep] [FOLDER]   (default: the system's temporary folder; --keep leaves
//        the last damaged archive there, to time holdtext on it from outside)

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "archive/ArchiveSchema.h"
#include "platform/dataset.h"

namespace fp {

namespace fs = std::filesystem;

namespace {

std::string ReadAll(const fs::path& Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

void WriteAll(const fs::path& Path, const std::string& Bytes) {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out << Bytes;
}

// Damages every record: Where bytes after each record's tag.
std::string Damaged(std::string Bytes, std::size_t Where) {
  for (std::size_t At = Bytes.find("RCD1"); At != std::string::npos;
       At = Bytes.find("RCD1", At + 4))
    Bytes[At + Where] = static_cast<char>(Bytes[At + Where] ^ 0x20);
  return Bytes;
}

// The last commit's checksum damaged too: nothing after the damage commits it.
std::string WithoutCommit(std::string Bytes) {
  Bytes[Bytes.size() - 1] = static_cast<char>(Bytes[Bytes.size() - 1] ^ 0x01);
  return Bytes;
}

double SurveyMs(const fs::path& Path, std::size_t& Records, std::size_t& Damage) {
  const auto Start = std::chrono::steady_clock::now();
  TClientDataSet DataSet;
  DataSet.FileName = Path;
  std::vector<TArchiveDamage> Found;
  DataSet.OpenSurvey(Found);
  Records = static_cast<std::size_t>(DataSet.RecordCount());
  Damage = Found.size();
  DataSet.Close();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - Start)
      .count();
}

}  // namespace

}  // namespace fp

using namespace fp;

int main(int argc, char** argv) {
  const bool Keep = argc > 1 && std::string(argv[1]) == "--keep";
  const int Rest = Keep ? 2 : 1;
  const fs::path Folder =
      (argc > Rest ? fs::path(argv[Rest]) : fs::temp_directory_path()) / "fp-verify-bench";
  fs::create_directories(Folder);
  const fs::path Sound = Folder / "sound.cds", Broken = Folder / "damaged.cds";
  std::printf("%-8s %-22s %10s %8s %8s\n", "records", "damage", "survey ms", "kept", "named");
  for (const int Count : {1000, 2000, 4000, 8000}) {
    {
      TClientDataSet DataSet;
      DataSet.FileName = Sound;
      DefineArchiveFields(DataSet.FieldDefs);
      DataSet.CreateDataSet();
      for (int I = 0; I < Count; ++I) {
        DataSet.Insert();
        DataSet.Fields[KeyField].SetAsString("/DAMAGED/RECORD-" + std::to_string(I) + ".TXT");
        DataSet.Fields[ContentsField].SetAsString(
            std::string(200, static_cast<char>('a' + I % 26)));
        DataSet.Post();
      }
      DataSet.SaveToFile();
      DataSet.Close();
    }
    const std::string Bytes = ReadAll(Sound);
    // 40 bytes after the tag lies in the key; the record's last bytes in its contents.
    const std::vector<std::pair<const char*, std::string>> Cases = {
        {"none", Bytes},
        {"every record's contents", Damaged(Bytes, 36 + 8 + 30 + 100)},
        {"every record's head", Damaged(Bytes, 40)},
        {"contents and commit", WithoutCommit(Damaged(Bytes, 36 + 8 + 30 + 100))},
    };
    for (const auto& [What, Image] : Cases) {
      WriteAll(Broken, Image);
      std::size_t Kept = 0, Named = 0;
      const double Ms = SurveyMs(Broken, Kept, Named);
      std::printf("%-8d %-22s %10.1f %8zu %8zu\n", Count, What, Ms, Kept, Named);
    }
  }
  if (Keep) {
    WriteAll(Broken, WithoutCommit(Damaged(ReadAll(Sound), 36 + 8 + 30 + 100)));
    std::printf("left: %s\n", Broken.string().c_str());
  } else {
    fs::remove_all(Folder);
  }
  return 0;
}
