// The worker's decisions, on a real folder with a fake store and the report recorded: how it
// cuts a scan into hand-offs, and which errors it reports.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "TextFileProcessu.h"
#include "report.h"
#include "support.h"
#include "thread.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Runs a real worker on a temporary folder. This thread is the main thread: it runs the
// hand-offs, and so the store, while it waits; the report goes to a recorder.
class WorkerDecisions : public testing::Test {
 protected:
  void SetUp() override {
    SetMainThread();
    previousReporter_ = SetExceptionReporter([this](const std::string& Message) {
      std::lock_guard Guard(reportLock_);
      reports_.push_back(Message);
    });
  }

  void TearDown() override {
    Stop();
    worker_.reset();
    SetExceptionReporter(previousReporter_);
  }

  void Start(const fs::path& Folder, TTextFileProcessor::TStore Store) {
    worker_ = std::make_unique<TTextFileProcessor>(Folder, stop_, std::move(Store));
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
    const auto Deadline = std::chrono::steady_clock::now() + 60s;
    bool Quiet = true;
    while (!Done()) {
      if (std::chrono::steady_clock::now() > Deadline) return false;
      if (Nudge && Quiet)
        WriteFileContent(Dir.Path() / ("wake-" + std::to_string(nudges_++) + ".log"), "");
      Quiet = !WaitForAny({&SyncSignal()}, 100ms);
      CheckSynchronize();
    }
    return true;
  }

  std::vector<std::string> Reports() {
    std::lock_guard Guard(reportLock_);
    return reports_;
  }

  TTempDir Dir{"worker"};
  std::unique_ptr<TTextFileProcessor> worker_;

 private:
  TEvent stop_;
  TExceptionReporter previousReporter_;
  std::mutex reportLock_;
  std::vector<std::string> reports_;  // written by the worker thread
  int nudges_ = 0;
};

TEST_F(WorkerDecisions, AScanIsCutIntoHandOffsOfBatchSizeFiles) {
  constexpr std::size_t Count = 2 * TTextFileProcessor::BatchSize + 2;
  std::set<std::string> Expected;
  for (std::size_t I = 0; I < Count; ++I) {
    const std::string Name = "f" + std::to_string(1000 + I) + ".txt";
    WriteFileContent(Dir.Path() / Name, Name);
    Expected.insert(Name);
  }
  // Stores by deleting, as the real store does, so that only the first scan finds anything.
  std::vector<std::size_t> Batches;
  std::vector<std::string> Stored;
  Start(Dir.Path(), [&](const std::vector<fs::path>& FileNames) {
    Batches.push_back(FileNames.size());
    for (const fs::path& Name : FileNames) {
      Stored.push_back(Utf8(Name.filename()));
      fs::remove(Name);
    }
    return std::vector<std::exception_ptr>{};
  });
  ASSERT_TRUE(ServeUntil([&] { return Stored.size() >= Count; }, true)) << Stored.size();
  Stop();
  EXPECT_EQ(Batches, (std::vector<std::size_t>{TTextFileProcessor::BatchSize,
                                               TTextFileProcessor::BatchSize, 2}));
  EXPECT_EQ(std::set<std::string>(Stored.begin(), Stored.end()), Expected);
  EXPECT_EQ(Stored.size(), Count) << "a file was handed off twice";
  EXPECT_TRUE(Reports().empty());
}

// What the store does with the one text file of the folder, which it always leaves there.
struct TStep {
  const char* What;
  const char* Error;  // the error it answers for the file
  bool Throws;        // raises Error instead, as an error of the archive itself does
};

TEST_F(WorkerDecisions, ReportsEachErrorOnceInARowAndGoesOnAfterAStoreThatThrows) {
  const TStep Steps[] = {
      {"an error is reported", "first", false},
      {"the same error again is not", "first", false},
      {"a different one is", "second", false},
      {"a store that throws is reported", "broken archive", true},
      {"the worker goes on, and an earlier error is new again", "first", false},
  };
  const std::vector<std::string> ExpectedReports = {"first", "second", "broken archive", "first"};
  WriteFileContent(Dir.Path() / "a.txt", "text");
  const TStep* Current = &Steps[0];
  int CallsInStep = 0;
  // The answer follows the step, not the call: a scan more than the test asked for repeats
  // the step's error, which must not be reported again either.
  Start(Dir.Path(), [&](const std::vector<fs::path>& FileNames) {
    ++CallsInStep;
    EXPECT_EQ(FileNames, std::vector<fs::path>{Dir.Path() / "a.txt"}) << Current->What;
    if (Current->Throws) throw std::runtime_error(Current->Error);
    return std::vector<std::exception_ptr>{
        std::make_exception_ptr(std::runtime_error(Current->Error))};
  });
  for (const TStep& Step : Steps) {
    Current = &Step;
    CallsInStep = 0;
    ASSERT_TRUE(ServeUntil([&] { return CallsInStep > 0; }, true)) << Step.What;
  }
  Stop();
  EXPECT_EQ(Reports(), ExpectedReports);
  EXPECT_TRUE(fs::exists(Dir.Path() / "a.txt"));
}

TEST_F(WorkerDecisions, AnErrorThatEndsCollectionIsReportedAndKept) {
  const fs::path Missing = Dir.Path() / "no-such-folder";
  Start(Missing, [](const std::vector<fs::path>& FileNames) {
    ADD_FAILURE() << "handed off " << FileNames.size() << " files from nowhere";
    return std::vector<std::exception_ptr>{};
  });
  ASSERT_TRUE(ServeUntil([&] { return !Reports().empty(); }, false));
  worker_->WaitFor();
  ASSERT_EQ(Reports().size(), 1u);
  EXPECT_NE(Reports()[0].find("no-such-folder"), std::string::npos) << Reports()[0];
  ASSERT_TRUE(worker_->FatalException());
  EXPECT_EQ(ExceptionText(worker_->FatalException()), Reports()[0]);
}

}  // namespace
