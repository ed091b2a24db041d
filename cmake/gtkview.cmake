# The Linux window module, FileProcessor-gtk.so: the main window and the report dialog with
# GTK 3, loaded by the program at run time beside its executable (platform/posix/gtkview.h).
# Without GTK's development files the program builds all the same and runs windowless.
find_package(PkgConfig)
if(PkgConfig_FOUND)
  pkg_check_modules(GTK3 IMPORTED_TARGET gtk+-3.0)
endif()
if(NOT GTK3_FOUND)
  message(WARNING "GTK 3 (libgtk-3-dev) not found: the Linux program will run without a window")
  return()
endif()
find_package(X11 REQUIRED)

# The program's icon, embedded: the module needs no file beside it but itself.
set(FP_ICON ${PROJECT_SOURCE_DIR}/app/FileProcessor.ico)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${FP_ICON})
file(READ ${FP_ICON} FP_ICON_HEX HEX)
string(LENGTH "${FP_ICON_HEX}" FP_ICON_DIGITS)
math(EXPR FP_ICON_SIZE "${FP_ICON_DIGITS} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," FP_ICON_BYTES "${FP_ICON_HEX}")
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/programicon.c CONTENT
     "#include <stddef.h>\nconst unsigned char FileProcessorIcon[] = {${FP_ICON_BYTES}};\nconst size_t FileProcessorIconSize = ${FP_ICON_SIZE};\n")

add_library(FileProcessor-gtk MODULE ${PROJECT_SOURCE_DIR}/platform/posix/gtkview.cpp
                                     ${CMAKE_CURRENT_BINARY_DIR}/programicon.c)
# Beside the executables, where the program looks for it; only its entry point is exported.
set_target_properties(FileProcessor-gtk PROPERTIES PREFIX "" SUFFIX ".so"
                      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
                      CXX_VISIBILITY_PRESET hidden C_VISIBILITY_PRESET hidden)
target_link_libraries(FileProcessor-gtk PRIVATE PkgConfig::GTK3 X11::X11 ${CMAKE_DL_LIBS} fp_warnings)
