#pragma once
// The main window and the objects that live for the whole run. Main thread only, except
// AppDir, which is written once before the worker exists and only read afterwards.

#include <filesystem>
#include <memory>

#include "TextFileProcessu.h"
#include "dataset.h"
#include "forms.h"
#include "thread.h"

class TForm1 : public TForm {
 public:
  TForm1();

 protected:
  // Start-up: AppDir, then the archive, then the folder watcher, strictly in that order.
  void FormCreate() override;
  // Shutdown: the watcher first, the archive object last; only what start-up created.
  void FormClose() override;
};

extern TForm1* Form1;

// The executable's folder, ending with the path separator.
extern std::filesystem::path AppDir;
// The text archive, closed between uses.
extern std::unique_ptr<TClientDataSet> HoldDataSet;
// Wakes the worker at shutdown.
extern std::unique_ptr<TEvent> StopEvent;
// The running folder watcher.
extern std::unique_ptr<TTextFileProcessor> FileProcessor;
