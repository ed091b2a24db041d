// The program entry: one application object, one main window, the message loop.

#include "forms.h"
#include "mainformu.h"

int main() {
  TApplication App;
  Application = &App;
  App.Initialize();
  App.MainFormOnTaskBar = true;
  App.CreateForm(Form1);
  App.Run();
  return ExitCode;
}
