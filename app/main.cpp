// The program entry: one application object, one main window, the message loop.

#include "app/mainformu.h"
#include "platform/forms.h"

using namespace fp;

int main() {
  TApplication App;
  Application = &App;
  App.Initialize();
  App.MainFormOnTaskBar = true;
  App.CreateForm(Form1);
  App.Run();
  // A lost display ran the shutdown of a closed window; its own code tells it from a close.
  return ExitCode == 0 && App.DisplayLost() ? DisplayLostExitCode : ExitCode;
}
