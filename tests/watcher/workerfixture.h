#pragma once
// A real worker on a real folder, for the worker's tests. This thread is the main thread: it
// runs the hand-offs, and so the store, while it waits; the reports go to a recorder.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/exceptions.h"
#include "platform/faults.h"
#include "platform/report.h"
#include "platform/thread.h"
#include "tests/support/support.h"
#include "watcher/TextFileProcessu.h"

namespace fp {

class TWorkerFixture : public testing::Test {
 protected:
  using THeldFiles = TTextFileProcessor::THeldFiles;

  void SetUp() override {
    SetMainThread();
    previousReporter_ = SetExceptionReporter([this](const std::string& Message) {
      std::lock_guard Guard(reportLock_);
      reports_.push_back(Message);
    });
  }

  void TearDown() override {
    // The body's locals are gone by now: a hand-off that comes while the worker stops reaches
    // none of them (hand-offs run on this thread, so the flag needs no lock), nor does a fault's
    // action, which the worker's own calls would run.
    bodyOver_ = true;
    ClearFaults();
    Stop();
    worker_.reset();
    SetExceptionReporter(previousReporter_);
  }

  // OwnFiles: the program's own files, which the worker leaves alone under any name.
  void StartWorker(const std::filesystem::path& Folder, TTextFileProcessor::TStore Store,
                   std::size_t BatchLimit = TTextFileProcessor::DefaultBatchLimit(),
                   TTextFileProcessor::TSpaceQuery Space = {},
                   TTextFileProcessor::TContinue Continue = {},
                   std::vector<std::filesystem::path> OwnFiles = {}) {
    watched_ = Folder;
    TTextFileProcessor::TStore Guarded = [this, Store = std::move(Store)](THeldFiles& Files) {
      return bodyOver_ ? TFileErrors{} : Store(Files);
    };
    if (Continue)
      Continue = [this, Steps = std::move(Continue)](bool Abandon) {
        return bodyOver_ ? std::optional(TFileErrors{}) : Steps(Abandon);
      };
    worker_ = std::make_unique<TTextFileProcessor>(Folder, stop_, std::move(Guarded), BatchLimit,
                                                   std::move(Space), std::move(Continue));
    worker_->LeaveAlone(std::move(OwnFiles));
    worker_->Start();
  }

  // As the main window's close does; hand-offs of a scan under way are served meanwhile.
  void Stop() {
    if (!worker_) return;
    worker_->Terminate();
    stop_.SetEvent();
    worker_->WaitFor();
  }

  // Runs hand-offs until Done holds (false when it did not within a generous limit). With
  // Nudge, a name change is made in the folder whenever no hand-off came for a while: the
  // worker scans only after one, and its watch may not have existed at the last.
  bool ServeUntil(const std::function<bool()>& Done, bool Nudge) {
    using namespace std::chrono_literals;
    const auto Deadline = std::chrono::steady_clock::now() + 60s;
    bool Quiet = true;
    while (!Done()) {
      if (std::chrono::steady_clock::now() > Deadline) return false;
      if (Nudge && Quiet) NameChange();
      Quiet = !WaitForAny({&SyncSignal()}, 100ms);
      CheckSynchronize();
    }
    return true;
  }

  // Runs hand-offs for Window with no change in the folder: only for proving that something
  // does not happen. A slow machine makes the worker do less in the window, never more.
  void ServeFor(std::chrono::milliseconds Window) {
    using namespace std::chrono_literals;
    const auto End = std::chrono::steady_clock::now() + Window;
    while (std::chrono::steady_clock::now() < End)
      if (WaitForAny({&SyncSignal()}, 20ms)) CheckSynchronize();
  }

  // Runs hand-offs for Window, with a name change in the folder every 100 ms: only for proving
  // that something does not happen, which no condition can wait for. A slow machine makes the
  // worker do less in the window, never more.
  void ServeWithNameChanges(std::chrono::milliseconds Window) {
    using namespace std::chrono_literals;
    const auto End = std::chrono::steady_clock::now() + Window;
    while (std::chrono::steady_clock::now() < End) {
      NameChange();
      if (WaitForAny({&SyncSignal()}, 100ms)) CheckSynchronize();
    }
  }

  void NameChange() {
    WriteFileContent(watched_ / ("wake-" + std::to_string(nudges_++) + ".log"), "");
  }

  // The reports that contain every one of Parts.
  std::size_t ReportsWith(std::initializer_list<std::string> Parts) {
    std::size_t Count = 0;
    for (const std::string& Report : Reports()) {
      bool All = true;
      for (const std::string& Part : Parts) All = All && Report.find(Part) != std::string::npos;
      Count += All;
    }
    return Count;
  }

  // Every report so far, one a line: what an assertion that counts them prints, so that a
  // failure shows its cause.
  std::string ReportsText() {
    std::string Text = "\nreports:";
    for (const std::string& Report : Reports()) Text += "\n  " + Report;
    return Text;
  }

  void ForgetReports() {
    std::lock_guard Guard(reportLock_);
    reports_.clear();
  }

  std::vector<std::string> Reports() {
    std::lock_guard Guard(reportLock_);
    return reports_;
  }

  std::unique_ptr<TTextFileProcessor> worker_;
  TEvent stop_;

 private:
  std::filesystem::path watched_;
  TExceptionReporter previousReporter_;
  bool bodyOver_ = false;
  std::mutex reportLock_;
  std::vector<std::string> reports_;  // written by the worker thread
  int nudges_ = 0;
};

}  // namespace fp
