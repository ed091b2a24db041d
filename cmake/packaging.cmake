# What a user downloads: the program, the archive reader and the users' README; no tests, no
# benchmarks. cpack makes a ZIP of the Windows build and a tar.gz of the Linux one. The README
# keeps its .md: the program collects the *.txt files of its folder, where users put it.
install(TARGETS FileProcessor holdtext RUNTIME DESTINATION .)
# Linux: the window module goes beside the program, which loads it from there.
if(TARGET FileProcessor-gtk)
  install(TARGETS FileProcessor-gtk LIBRARY DESTINATION .)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/packaging/README.md DESTINATION .)

set(CPACK_PACKAGE_NAME FileProcessor)
# All four parts, as in the executable's version block.
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the File Processor developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Archives the text files saved beside it into HoldText.cds")
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME windows-x86)
else()
  set(CPACK_GENERATOR TGZ)
  set(CPACK_SYSTEM_NAME linux-${CMAKE_SYSTEM_PROCESSOR})
endif()
# No source package: the repository is the source.
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
