// What must not wake the worker, proved without waiting on the clock: files present at its
// start, a rewrite in place and changes inside a subfolder. After each, the stop event is
// signalled with no termination asked, a wake the worker lets pass without a listing. Its wait
// answers the watch before the stop event, so once that wake has passed, nothing made before
// the signal had signalled the watch: a change that did would have brought a listing instead.
// (Linux queues a watch's events inside the call that makes the change; under Wine the server
// reads them a moment later, so there a wrong wake may come after the proof and go unseen.)

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/files.h"
#include "platform/thread.h"
#include "tests/support/support.h"
#include "watcher/TextFileProcessu.h"

namespace fp {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A real worker on a temporary folder whose store records each file's size and deletes it.
// This thread is the main thread and runs the hand-offs.
class QuietFolder : public testing::Test {
 protected:
  void SetUp() override { SetMainThread(); }

  void TearDown() override {
    if (!worker_) return;
    worker_->Terminate();
    stop_.SetEvent();
    worker_->WaitFor();
    worker_.reset();
  }

  void Start() {
    worker_ = std::make_unique<TTextFileProcessor>(
        Dir.Path(), stop_, [this](TTextFileProcessor::THeldFiles& Files) {
          for (auto& File : Files) {
            stored_[Utf8(File->Path().filename())] = File->FileSize();
            File->DeleteAndClose();
          }
          return TFileErrors{};
        });
    worker_->Start();
  }

  // Runs hand-offs until Done holds; false when it did not within a generous limit.
  bool ServeUntil(const std::function<bool()>& Done) {
    const auto Deadline = std::chrono::steady_clock::now() + 60s;
    while (!Done()) {
      if (std::chrono::steady_clock::now() > Deadline) return false;
      if (WaitForAny({&SyncSignal()}, 10ms)) CheckSynchronize();
    }
    return true;
  }

  // Signals the stop event and waits until the worker has let that wake pass. A listing it
  // made wrongly before then has been served by then, its hand-offs included.
  bool Settle() {
    const std::size_t Passed = worker_->IgnoredWakes();
    stop_.SetEvent();
    return ServeUntil([&] { return worker_->IgnoredWakes() > Passed; });
  }

  TTempDir Dir{"quiet"};
  TEvent stop_;  // outlives the worker
  std::unique_ptr<TTextFileProcessor> worker_;
  std::map<std::string, std::uint64_t> stored_;  // main thread only
};

TEST_F(QuietFolder, FilesPresentAtStartARewriteInPlaceAndSubfolderChangesBringNoListing) {
  const fs::path Early = Dir.Path() / "early.txt", Sub = Dir.Path() / "sub";
  WriteFileContent(Early, "before start");
  fs::create_directory(Sub);
  Start();

  const struct {
    const char* What;
    std::function<void()> Change;
  } Steps[] = {
      {"a file present at the start", [] {}},
      {"a rewrite in place", [&] { WriteFileContent(Early, "rewritten in place"); }},
      {"a file written and renamed inside a subfolder",
       [&] {
         WriteFileContent(Sub / "inner.txt", "in a subfolder");
         fs::rename(Sub / "inner.txt", Sub / "renamed.txt");
       }},
  };
  for (const auto& Step : Steps) {
    SCOPED_TRACE(Step.What);
    Step.Change();
    ASSERT_TRUE(Settle()) << "the worker never came back to its wait";
    EXPECT_EQ(worker_->Scans(), 0u);
    EXPECT_TRUE(fs::exists(Early));
  }

  // It was watching all along: a name change collects the early file as it is now.
  WriteFileContent(Dir.Path() / "wake.log", "");
  ASSERT_TRUE(ServeUntil([&] { return stored_.contains("early.txt"); }));
  EXPECT_EQ(stored_["early.txt"], std::string("rewritten in place").size());
  EXPECT_FALSE(fs::exists(Early));
  EXPECT_TRUE(fs::exists(Sub / "renamed.txt"));
}

}  // namespace

}  // namespace fp
