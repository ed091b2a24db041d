#pragma once
// holdtext verify beside the program: on a file of the crash tables, what verify says the
// program will do with the archive (take it, cut a torn last store off it, refuse it) is what
// the program's next store does.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/report.h"
#include "tests/archive/holdtext_run.h"

namespace fp {

namespace crash {

// What the program does with an archive at a store, and what verify says it will do.
enum class TVerdict { Sound, Cut, Refused };

inline const char* VerdictName(TVerdict Verdict) {
  return Verdict == TVerdict::Sound ? "sound"
         : Verdict == TVerdict::Cut ? "torn tail cut"
                                    : "refused";
}

// What holdtext verify says of Archive; Said gets its words.
inline TVerdict VerifyVerdict(const fs::path& Archive, std::string& Said) {
  const TRun Verify = Holdtext(Archive.parent_path(), {"verify", PathBytes(Archive)});
  Said = Verify.Out + Verify.Err;
  if (Verify.ExitCode == 1 && Verify.Err.find("is damaged") != std::string::npos)
    return TVerdict::Refused;
  EXPECT_EQ(Verify.ExitCode, 0) << Said;
  return Verify.Out.find("did not reach the disk whole") != std::string::npos ? TVerdict::Cut
                                                                              : TVerdict::Sound;
}

// Runs Store (a store of the program into Archive, answering whether it stored everything)
// and answers what it did: refused when it did not store, a cut when it reported one.
inline TVerdict ProgramVerdict(const std::function<bool()>& Store) {
  std::vector<std::string> Reports;
  const TExceptionReporter Previous =
      SetExceptionReporter([&Reports](const std::string& Text) { Reports.push_back(Text); });
  const bool Stored = Store();
  SetExceptionReporter(Previous);
  if (!Stored) return TVerdict::Refused;
  for (const std::string& Text : Reports)
    if (Text.find("did not reach the disk whole") != std::string::npos) return TVerdict::Cut;
  return TVerdict::Sound;
}

// Verify on Archive, then Store: expects the two to agree. Answers whether Store stored.
inline bool StoreAsVerifySays(const fs::path& Archive, const std::function<bool()>& Store) {
  std::string Said;
  const TVerdict Verified = VerifyVerdict(Archive, Said);
  const TVerdict Program = ProgramVerdict(Store);
  EXPECT_EQ(VerdictName(Verified), std::string(VerdictName(Program))) << "verify said: " << Said;
  return Program != TVerdict::Refused;
}

}  // namespace crash

}  // namespace fp
