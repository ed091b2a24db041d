#pragma once
// The main window and the objects that live for the whole run. Main thread only, except
// AppDir, which is written once before the worker exists and only read afterwards.

#include <filesystem>
#include <memory>

#include "platform/dataset.h"
#include "platform/forms.h"
#include "platform/instancelock.h"
#include "platform/thread.h"
#include "watcher/TextFileProcessu.h"

namespace fp {

class TForm1 : public TForm {
 public:
  TForm1();

 protected:
  // Start-up: AppDir, the folder lock, the clean-up of stale temporary files, the archive,
  // then the folder watcher, strictly in that order. Without the lock it reports that another
  // instance watches the folder and closes the window, having touched nothing.
  void FormCreate() override;
  // Shutdown: the watcher first, then the archive object, the folder lock last; only what
  // start-up created.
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
// This instance's hold on AppDir; nullptr when another instance has it.
extern std::unique_ptr<TFolderLock> FolderLock;
// The program's exit code: 0 after a run, 1 when another instance already watched the folder.
extern int ExitCode;

}  // namespace fp
