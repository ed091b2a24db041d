# The layers' rule, checked on every build: what each layer's files may include
# (docs/architecture.md, "Layers"). One include folder, the source root, serves every target, so
# the compiler alone would let any header in; this check reads each layer's own includes instead
# and fails the target's build before it compiles.
set(FP_LAYERS app watcher archive tools platform store format)

# fp_enforce_layer(TARGET LAYER ALLOWS...): the files of the calling folder, both backends
# included, may include only headers of LAYER itself and of ALLOWS.
function(fp_enforce_layer target layer)
  # A glob for the check's inputs only, so that a file added to the folder is read too; the
  # targets still list their sources by hand.
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp
       ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}.layer)
  set(script ${PROJECT_SOURCE_DIR}/cmake/checklayer.cmake)
  # Lists travel to the script joined by "|": a ";" would split the command's arguments.
  string(REPLACE ";" "|" allowed "${ARGN}")
  string(REPLACE ";" "|" layers "${FP_LAYERS}")
  string(REPLACE ";" "|" inputs "${files}")
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} "-DLAYER=${layer}" "-DALLOWED=${allowed}" "-DLAYERS=${layers}"
            "-DROOT=${PROJECT_SOURCE_DIR}" "-DFILES=${inputs}" "-DSTAMP=${stamp}" -P ${script}
    DEPENDS ${files} ${script}
    COMMENT "Checking the includes of layer ${layer}"
    VERBATIM)
  add_custom_target(${target}_layer DEPENDS ${stamp})
  add_dependencies(${target} ${target}_layer)
endfunction()
