# Run at build time (cmake -P) by the check fp_enforce_layer adds: fails when a file of LAYER
# includes a project header of a layer not in ALLOWED. Quoted includes only; a system header or
# a header of the same layer is always fine.
#   -DLAYER=watcher -DALLOWED=platform|format -DLAYERS=<every layer> -DROOT=<source root>
#   (lists joined by "|")
#   -DFILES=<files to read> [-DSTAMP=<file written when all is well>]
cmake_minimum_required(VERSION 3.25)
foreach(list ALLOWED LAYERS FILES)
  string(REPLACE "|" ";" ${list} "${${list}}")
endforeach()
set(failures "")
foreach(file IN LISTS FILES)
  file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" header "${line}")
    string(REGEX MATCH "^[^/]+" first "${header}")
    if(first STREQUAL LAYER OR NOT first IN_LIST LAYERS OR first IN_LIST ALLOWED)
      continue()
    endif()
    file(RELATIVE_PATH shown "${ROOT}" "${file}")
    string(APPEND failures "\n  ${shown}: #include \"${header}\"")
  endforeach()
endforeach()
if(failures)
  string(REPLACE ";" ", " allowed "${ALLOWED}")
  if(allowed STREQUAL "")
    set(allowed "the standard library")
  endif()
  message(FATAL_ERROR "Layer ${LAYER} may include only ${allowed} (docs/architecture.md, \"Layers\"):"
                      "${failures}")
endif()
if(STAMP)
  file(TOUCH "${STAMP}")
endif()
