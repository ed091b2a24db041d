#pragma once
// The boundary between the Linux program and its window module, FileProcessor-gtk.so: the main
// window and the report dialog drawn with GTK 3. The program does not link GTK; it loads the
// module beside its executable, only when there is a display to open, so that a machine
// without GTK (a server) still runs it windowless. The module draws and reports what the user
// did; the rules (one report open, folding, when to close) stay in the program.
//
// Plain C types only: the module is loaded at run time and may be built apart from the program
// (the version tells). Every call is made on the main thread, and every event comes back on it.

#include <cstddef>
#include <string>
#include <vector>

namespace fp {

extern "C" {

struct TGtkEvents {
  // A descriptor given to Watch is readable, or has hung up.
  void (*Readable)(int Fd);
  // Once a second, so that a signal lost to a failed write is still taken.
  void (*Tick)();
  // The user asked the main window to close (its close box); it stays until DestroyMain.
  void (*CloseAsked)();
  // The open report was dismissed (OK, Return, Escape or its close box); it is gone.
  void (*ReportDismissed)();
  // The display's connection was lost. MayReturn: the view is dead and the loop is left, so the
  // program runs its shutdown once the call returns. Otherwise the toolkit would end the process
  // once the call returns, so the program must finish here and end the process itself.
  void (*DisplayLost)(bool MayReturn);
};

// What the user can do to an open report, for the tests.
enum TGtkReportAction { GtkReportOk = 0, GtkReportEscape = 1 };

struct TGtkView {
  int Version;
  // Opens the display (gtk_init_check); false when none can be opened. Events must outlive the
  // view.
  bool (*Open)(const TGtkEvents* Events);
  // Opens the main window: Width x Height at 96 dots per inch, with the program's icon.
  void (*CreateMain)(const char* Title, int Left, int Top, int Width, int Height);
  // Watches Fd for reading in the loop.
  void (*Watch)(int Fd);
  // Runs the loop until Quit (nested calls nest); at once when the display is lost.
  void (*Run)();
  // Ends the innermost Run.
  void (*Quit)();
  // Opens the report dialog over the main window, not modal, with Count reports (UTF-8):
  // one as its text, several as a list under Heading.
  void (*ShowReport)(const char* Caption, const char* Heading, const char* const* Texts,
                     std::size_t Count);
  // Closes the open report without a ReportDismissed.
  void (*CloseReport)();
  // Closes the main window (and the report with it).
  void (*DestroyMain)();
  // The reports the open dialog shows, as its labels hold them; Count 0 when none is open.
  std::size_t (*ReportCount)();
  const char* (*ReportText)(std::size_t Index);
  // Characters of the open report for which no font of the desktop has a glyph.
  int (*ReportMissingGlyphs)();
  // Acts on the open report as the user would.
  void (*ActOnReport)(TGtkReportAction Action);
};

// The module's one entry point.
const TGtkView* FileProcessorGtkView();
}

// The view's version; a module of another version is not used.
constexpr int GtkViewVersion = 1;
// The module's file name beside the executable.
constexpr char GtkViewModule[] = "FileProcessor-gtk.so";

// Implemented by the program's window layer (forms.cpp), for the tests of the dialog.

// Whether the window module was loaded and opened a display.
bool WindowViewOpen();
// The reports the open dialog shows, as its labels hold them; empty when none is open.
std::vector<std::string> OpenReportTexts();
// Characters of the open dialog's text that no font of the desktop could draw.
int OpenReportMissingGlyphs();
// Acts on the open dialog as the user would.
void ActOnOpenReport(TGtkReportAction Action);

}  // namespace fp
