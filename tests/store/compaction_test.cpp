// When dead space calls for a whole rewrite: what the file takes on disk decides, and holes
// alone rewrite only a file whose live records are cheap to copy.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "store/knownlog.h"
#include "store/logwrite.h"

namespace fp {

namespace {

constexpr std::uint64_t MiB = 1u << 20;

TEST(Compaction, WhatTheDiskHoldsDecidesAndHolesRewriteOnlyASmallFile) {
  struct TCase {
    const char* What;
    std::uint64_t End, OnDisk, Live;
    bool Due;
  };
  const TCase Cases[] = {
      {"dead space written out, small file", 10 * MiB, 10 * MiB, 2 * MiB, true},
      {"dead space written out, large file", 3000 * MiB, 3000 * MiB, 1000 * MiB, true},
      {"a large record replaced, its old blocks a hole", 2300 * MiB, 1001 * MiB, 1000 * MiB, false},
      {"holes in a file of few live bytes", 10 * MiB, 2 * MiB, 2 * MiB, true},
      {"holes in a file just over the cheap rewrite", 10 * ArchiveCheapRewrite,
       ArchiveCheapRewrite + 2 * MiB, ArchiveCheapRewrite + MiB, false},
      {"not looked at on disk: the end stands for it", 10 * MiB, 0, 2 * MiB, true},
      {"little dead space", 3 * MiB, 3 * MiB, 2 * MiB, false},
      {"blocks allocated ahead of the end count no more than it", 1500 * MiB, 4000 * MiB,
       1000 * MiB, false},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.What);
    TKnownLog Known;
    Known.Last.End = Case.End;
    Known.OnDisk = Case.OnDisk;
    Known.HeaderEnd = 80;
    EXPECT_EQ(Known.CompactionDue(100, Case.Live), Case.Due);
  }
}

}  // namespace

}  // namespace fp
