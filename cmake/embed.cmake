# zv_embed(<target> NAME <symbol> BASE <dir> FILES <files...>)
# Compiles the given files into <target> as a table of {relative path, bytes}, reachable as
#   std::span<const zv::EmbeddedFile> <symbol>();
# declared in "cmake/embedded.h". The table is regenerated when any file changes.
set(ZV_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_gen.cmake)
function(zv_embed target)
  cmake_parse_arguments(ZV "" "NAME;BASE" "FILES" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${ZV_NAME}_embedded.cpp)
  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${ZV_NAME}_files.txt)
  string(REPLACE ";" "\n" lines "${ZV_FILES}")
  file(WRITE ${list_file}.in "${lines}")
  configure_file(${list_file}.in ${list_file} COPYONLY)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DNAME=${ZV_NAME} -DBASE=${ZV_BASE} -DLIST=${list_file}
            -P ${ZV_EMBED_SCRIPT}
    DEPENDS ${ZV_FILES} ${list_file} ${ZV_EMBED_SCRIPT}
    COMMENT "Embedding ${ZV_NAME}")
  target_sources(${target} PRIVATE ${out})
endfunction()
