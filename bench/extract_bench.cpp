// holdtext extract beside unzip on the same files: an archive and a zip file of N files of
// 1 KiB (10,000 by default), each extracted into a fresh folder in alternating rounds, with the
// file system's dirty pages written out before each run so that neither pays for the other.
// holdtext's figure includes making every file durable (it flushes once at the end); unzip
// flushes nothing. Prints each round and the medians.
//
// Usage: extract_bench [--files N] [--rounds R] [--keep] FOLDER   (FOLDER: where the files go,
//        on the file system to measure, e.g. a loop ext4 mounted without discard; --keep
//        leaves FOLDER/extract_bench, the archive and the zip file in it, to time by hand)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "archive/ArchiveSchema.h"
#include "platform/dataset.h"

namespace fp {

namespace fs = std::filesystem;

namespace {

std::string Quoted(const fs::path& Path) { return "'" + Path.string() + "'"; }

// Runs Command through the shell; answers its wall time in seconds, or a negative one when it
// failed.
double Timed(const std::string& Command) {
  const auto Start = std::chrono::steady_clock::now();
  const int Status = std::system(Command.c_str());
  const std::chrono::duration<double> Took = std::chrono::steady_clock::now() - Start;
  return Status == 0 ? Took.count() : -1;
}

double Median(std::vector<double> Values) {
  std::sort(Values.begin(), Values.end());
  return Values[Values.size() / 2];
}

std::size_t Count(const fs::path& Folder) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(Folder), {}));
}

}  // namespace

}  // namespace fp

using namespace fp;

int main(int argc, char** argv) {
  int Files = 10000, Rounds = 5;
  bool Keep = false;
  fs::path Folder;
  for (int I = 1; I < argc; ++I) {
    const std::string Argument = argv[I];
    if (Argument == "--files" && I + 1 < argc)
      Files = std::atoi(argv[++I]);
    else if (Argument == "--rounds" && I + 1 < argc)
      Rounds = std::atoi(argv[++I]);
    else if (Argument == "--keep")
      Keep = true;
    else
      Folder = Argument;
  }
  if (Folder.empty() || Files <= 0 || Rounds <= 0) {
    std::fprintf(stderr, "usage: extract_bench [--files N] [--rounds R] [--keep] FOLDER\n");
    return 2;
  }
  const fs::path Holdtext = fs::canonical("/proc/self/exe").parent_path() / "holdtext";
  const fs::path Work = Folder / "extract_bench";
  fs::remove_all(Work);
  fs::create_directories(Work / "src");
  fs::create_directories(Work / "archive");

  TClientDataSet Archive;
  Archive.FileName = Work / "archive" / ArchiveFileName;
  DefineArchiveFields(Archive.FieldDefs);
  Archive.CreateDataSet();
  std::string Content(1024, 'x');
  for (int I = 0; I < Files; ++I) {
    char Name[32];
    std::snprintf(Name, sizeof Name, "note%05d.txt", I);
    for (std::size_t At = 0; At < Content.size(); ++At)
      Content[At] = static_cast<char>('a' + (I * 7 + At) % 26);
    const fs::path Path = Work / "src" / Name;
    std::ofstream(Path, std::ios::binary) << Content;
    Archive.Insert();
    Archive.Fields[KeyField].SetAsString(ArchiveKey(Path));
    Archive.Fields[ContentsField].SetAsString(Content);
    Archive.Fields[NameField].SetAsString(Path.string());
    Archive.Post();
  }
  Archive.SaveToFile();
  Archive.Close();
  if (Timed("cd " + Quoted(Work / "src") + " && zip -q -r ../files.zip .") < 0) {
    std::fprintf(stderr, "extract_bench: zip failed (is it installed?)\n");
    return 1;
  }

  std::printf("%d files of 1 KiB in %s\n", Files, Work.c_str());
  std::printf("round  holdtext extract (s)  unzip (s)\n");
  std::vector<double> Ours, Theirs;
  for (int Round = 0; Round < Rounds; ++Round) {
    double Times[2] = {0, 0};
    // Alternating which goes first, so that neither always meets the other's write-back.
    for (int Turn = 0; Turn < 2; ++Turn) {
      const bool OursNow = (Round + Turn) % 2 == 0;
      const fs::path Out = Work / (OursNow ? "out-holdtext" : "out-unzip");
      fs::remove_all(Out);
      std::system("sync");
      Times[OursNow ? 0 : 1] =
          OursNow ? Timed(Quoted(Holdtext) + " extract " + Quoted(Archive.FileName) + " -o " +
                          Quoted(Out))
                  : Timed("unzip -q " + Quoted(Work / "files.zip") + " -d " + Quoted(Out));
      if (Times[OursNow ? 0 : 1] < 0 || Count(Out) != static_cast<std::size_t>(Files)) {
        std::fprintf(stderr, "extract_bench: %s did not extract every file\n",
                     OursNow ? "holdtext" : "unzip");
        return 1;
      }
    }
    Ours.push_back(Times[0]);
    Theirs.push_back(Times[1]);
    std::printf("%5d  %20.3f  %9.3f\n", Round + 1, Times[0], Times[1]);
  }
  const double OurMedian = Median(Ours), TheirMedian = Median(Theirs);
  std::printf("median %19.3f  %9.3f   holdtext at %.2fx unzip's speed\n", OurMedian, TheirMedian,
              TheirMedian / OurMedian);
  if (!Keep) fs::remove_all(Work);
  return 0;
}
