#include "mainformu.h"

TForm1* Form1 = nullptr;
std::filesystem::path AppDir;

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
}

void TForm1::FormClose() {}
