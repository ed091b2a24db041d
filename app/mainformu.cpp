#include "mainformu.h"

#include "TextArchive.h"

TForm1* Form1 = nullptr;
std::filesystem::path AppDir;
std::unique_ptr<TClientDataSet> HoldDataSet;

TForm1::TForm1() {
  Caption = L"File Processor";
  Left = 0;
  Top = 0;
  ClientWidth = 527;
  ClientHeight = 243;
}

void TForm1::FormCreate() {
  // The empty last element gives the folder its trailing separator.
  AppDir = Application->ExeName().parent_path() / "";
  PrepareArchive(HoldDataSet, AppDir);
}

void TForm1::FormClose() {
  // Also after a failed preparation, which leaves the dataset open: releasing it then writes
  // nothing and cannot stop the program from ending.
  HoldDataSet.reset();
}
