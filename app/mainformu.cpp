#include "mainformu.h"

#include "TextArchive.h"

TForm1* Form1 = nullptr;
std::filesystem::path AppDir;
std::unique_ptr<TClientDataSet> HoldDataSet;
std::unique_ptr<TEvent> StopEvent;
std::unique_ptr<TTextFileProcessor> FileProcessor;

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
  // Last, so that the worker never meets an unset folder or a half-prepared archive.
  StopEvent = std::make_unique<TEvent>(false, false);
  FileProcessor = std::make_unique<TTextFileProcessor>(
      AppDir, *StopEvent, [](const std::vector<std::filesystem::path>& FileNames) {
        std::vector<std::exception_ptr> Errors;
        for (auto& [Name, Error] : StoreTextFiles(*HoldDataSet, FileNames)) Errors.push_back(Error);
        return Errors;
      });
  FileProcessor->Start();
}

void TForm1::FormClose() {
  if (FileProcessor) {
    FileProcessor->Terminate();
    StopEvent->SetEvent();
    // Serves the hand-offs of a scan under way, so its free files are archived first.
    FileProcessor->WaitFor();
    FileProcessor.reset();
  }
  // Also after a failed preparation, which leaves the dataset open: releasing it then writes
  // nothing and cannot stop the program from ending.
  HoldDataSet.reset();
}
