#include "tests/e2e/program.h"

#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "platform/sysutils.h"
#include "tests/e2e/window.h"

namespace fp {

using namespace std::chrono_literals;

std::string ProgramFile(const std::string& Base) { return Base + FP_EXE_SUFFIX; }

const char* const WindowModule = "FileProcessor-gtk.so";

std::string ReadWhole(const std::filesystem::path& Path) {
  std::ifstream In(Path, std::ios::binary);
  std::ostringstream Out;
  Out << In.rdbuf();
  return Out.str();
}

TProgramRun::TProgramRun(const std::string& Tag) : folder_(Tag), scratch_(Tag + "-out") {
  for (const char* Base : {"FileProcessor", "holdtext"})
    std::filesystem::copy_file(TestBinaryDir() / ProgramFile(Base), Folder() / ProgramFile(Base));
  // Linux: the window module, installed beside the program as a user's copy has it.
  if (std::filesystem::exists(TestBinaryDir() / WindowModule))
    std::filesystem::copy_file(TestBinaryDir() / WindowModule, Folder() / WindowModule);
}

TProgramRun::~TProgramRun() {
  if (process_) {
    // Ends the program as a user would, so that its folder can be removed afterwards.
    AskToClose(*process_);
    if (!process_->WaitForExit(30s)) process_->Kill();
    process_.reset();
  }
}

void TProgramRun::Start(bool WithDisplay, const char* DisplayName) {
  TChildOptions Options;
  // The Windows build always has its window; Wine needs the display for it.
  if (!WithDisplay && !RunningUnderWine()) Options.UnsetEnv = {"DISPLAY"};
  if (DisplayName) Options.SetEnv = {{"DISPLAY", DisplayName}};
  Options.StderrFile = scratch_.Path() / "stderr.txt";
  // Started from elsewhere: the program must take its folder from its own path.
  Options.WorkingDir = scratch_.Path();
  process_ = std::make_unique<TChildProcess>(Folder() / ProgramFile("FileProcessor"),
                                             std::vector<std::string>{}, Options);
  // Until the window (or the windowless notice) is there, a close request could arrive
  // before the program is able to take it.
  const bool Windowless = !Options.UnsetEnv.empty();
  bool Ended = false, NoDisplay = false;
  const bool Started = WaitUntil(
      [&] {
        if (!Windowless && FindMainWindow(*process_)) return true;
        // The Linux program says once, at start-up, that it runs without a window, and why.
        NoDisplay = Errors().find("running without a window") != std::string::npos;
        if (NoDisplay) return true;
        // A program that failed at start-up has said why; waiting on would only hide it.
        Ended = process_->WaitForExit(0ms);
        return Ended;
      },
      60s);
  if (Ended) {
    process_.reset();  // reaped: its number may already be another process's
    throw std::runtime_error("the program ended before it started: " + Errors());
  }
  // Its window can no longer come: the test fails now, with the program's reason.
  if (NoDisplay && !Windowless) throw std::runtime_error("the program has no display: " + Errors());
  if (!Started) throw std::runtime_error("the program did not start: " + Errors());
}

bool TProgramRun::WaitUntilReady() {
  return WaitUntil([&] { return std::filesystem::exists(Archive()); }, 60s);
}

bool TProgramRun::WaitUntilWatching() {
  const auto ProbeName = [&](int Probe) {
    return Folder() / ("probe" + std::to_string(Probe) + ".txt");
  };
  for (int Probe = 0; Probe < 30; ++Probe) {
    Write(ProbeName(Probe).filename().string(), "");
    if (!WaitUntil([&] { return !std::filesystem::exists(ProbeName(Probe)); }, 2s)) continue;
    // The earlier probes go in the same store, but not always before this one: a test that
    // looks at the folder next must not find one of them still on its way out.
    return WaitUntil(
        [&] {
          for (int Earlier = 0; Earlier < Probe; ++Earlier)
            if (std::filesystem::exists(ProbeName(Earlier))) return false;
          return true;
        },
        60s);
  }
  return false;
}

void TProgramRun::RequestClose() { AskToClose(*process_); }

std::optional<int> TProgramRun::WaitForExit(std::chrono::milliseconds Limit) {
  if (!process_->WaitForExit(Limit)) {
    std::cerr << "the program did not end in time; " << WhereItWaits(*process_) << "\n";
    return std::nullopt;
  }
  int Code = process_->ExitCode();
  process_.reset();
  return Code;
}

std::string TProgramRun::Errors() const { return ReadWhole(scratch_.Path() / "stderr.txt"); }

int TProgramRun::Holdtext(const std::vector<std::string>& Args, std::string* Out) const {
  TChildOptions Options;
  Options.StdoutFile = scratch_.Path() / "holdtext.out";
  Options.StderrFile = scratch_.Path() / "holdtext.err";
  TChildProcess Reader(Folder() / ProgramFile("holdtext"), Args, Options);
  if (!Reader.WaitForExit(60s)) throw std::runtime_error("holdtext did not end");
  if (Out) *Out = ReadWhole(Options.StdoutFile);
  return Reader.ExitCode();
}

std::vector<TListedRecord> TProgramRun::List() const {
  std::string Out;
  if (Holdtext({"list", Archive().string()}, &Out) != 0)
    throw std::runtime_error("holdtext list failed: " +
                             ReadWhole(scratch_.Path() / "holdtext.err"));
  std::vector<TListedRecord> Records;
  std::istringstream Lines(Out);
  std::string Line;
  while (std::getline(Lines, Line)) {
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();  // Wine's console writes CRLF
    if (Line.empty()) continue;
    auto Gap = Line.find_first_of(" \t");
    auto Start = Line.find_first_not_of(" \t", Gap);
    Records.push_back({std::stoull(Line.substr(0, Gap)), Line.substr(Start)});
  }
  return Records;
}

std::string TProgramRun::KeyOf(const std::string& Name) const {
  auto Key = (Folder() / Name).u8string();
  // As list shows it: a Windows key's backslashes are its separators and stay single (the
  // tests' names hold nothing list escapes).
  return AsciiUpperCase(std::string(Key.begin(), Key.end()));
}

void TProgramRun::Write(const std::string& Name, const std::string& Content) const {
  std::ofstream Out(Folder() / Name, std::ios::binary);
  Out << Content;
}

}  // namespace fp
