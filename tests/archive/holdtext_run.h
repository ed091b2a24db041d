#pragma once
// Runs the built reader, holdtext, as users run it.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/archive/helpers.h"
#include "tests/support/support.h"

namespace fp {

struct TRun {
  int ExitCode = -1;
  std::string Out, Err;
};

// Runs the built holdtext in Folder and collects what it printed.
inline TRun Holdtext(const fs::path& Folder, const std::vector<std::string>& Args) {
  TChildOptions Options;
  Options.StdoutFile = Folder / "holdtext.out";
  Options.StderrFile = Folder / "holdtext.err";
  Options.WorkingDir = Folder;
  TRun Run;
  {
    TChildProcess Child(TestBinaryDir() / "holdtext", Args, Options);
    EXPECT_TRUE(Child.WaitForExit(std::chrono::seconds(120))) << "holdtext did not end";
    Run.ExitCode = Child.ExitCode();
  }
  Run.Out = ReadFile(Options.StdoutFile);
  Run.Err = ReadFile(Options.StderrFile);
  fs::remove(Options.StdoutFile);
  fs::remove(Options.StderrFile);
  return Run;
}

}  // namespace fp
