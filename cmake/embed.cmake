# zv_embed(<target> NAME <symbol> BASE <dir> FILES <files...> [MOUNT <prefix> <dir> <files...>])
# Compiles the given files into <target> as a table of {relative path, bytes}, reachable as
#   std::span<const zv::EmbeddedFile> <symbol>();
# declared in "cmake/embedded.h". FILES are named relative to BASE; the MOUNT files, relative to
# their own folder under <prefix>/ (the pages' catalogue is the native one, mounted at locales/).
# The table is regenerated when any file changes.
set(ZV_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_gen.cmake)
function(zv_embed target)
  cmake_parse_arguments(ZV "" "NAME;BASE" "FILES;MOUNT" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${ZV_NAME}_embedded.cpp)
  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${ZV_NAME}_files.txt)
  set(lines "")
  foreach(f ${ZV_FILES})
    file(RELATIVE_PATH rel ${ZV_BASE} ${f})
    string(APPEND lines "${rel}|${f}\n")
  endforeach()
  set(mounted "")
  if(ZV_MOUNT)
    list(POP_FRONT ZV_MOUNT prefix mount_dir)
    foreach(f ${ZV_MOUNT})
      file(RELATIVE_PATH rel ${mount_dir} ${f})
      string(APPEND lines "${prefix}/${rel}|${f}\n")
      list(APPEND mounted ${f})
    endforeach()
  endif()
  file(WRITE ${list_file}.in "${lines}")
  configure_file(${list_file}.in ${list_file} COPYONLY)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DNAME=${ZV_NAME} -DLIST=${list_file}
            -P ${ZV_EMBED_SCRIPT}
    DEPENDS ${ZV_FILES} ${mounted} ${list_file} ${ZV_EMBED_SCRIPT}
    COMMENT "Embedding ${ZV_NAME}")
  target_sources(${target} PRIVATE ${out})
endfunction()
