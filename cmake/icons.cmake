# zv_app_icons(<target>): renders the program's icon (desktop/zarvelle.svg) into the sizes of a
# hicolor icon theme under <binary dir>/icons/hicolor/<n>x<n>/apps/zarvelle.png, with the SVG itself
# under scalable/apps/, and compiles the PNG files into <target> as the table
#   std::span<const zv::EmbeddedFile> zv_app_icons();
# whose paths start with "icons/". ZV_ICON_THEME_DIR names the rendered theme folder.
set(ZV_ICON_SIZES 16 22 24 32 48 64 128 256)
find_program(ZV_RSVG_CONVERT rsvg-convert REQUIRED)
function(zv_app_icons target)
  set(svg ${CMAKE_SOURCE_DIR}/desktop/zarvelle.svg)
  set(theme ${CMAKE_CURRENT_BINARY_DIR}/icons/hicolor)
  set(pngs "")
  foreach(size ${ZV_ICON_SIZES})
    set(folder ${theme}/${size}x${size}/apps)
    add_custom_command(OUTPUT ${folder}/zarvelle.png
      COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
      COMMAND ${ZV_RSVG_CONVERT} -w ${size} -h ${size} -o ${folder}/zarvelle.png ${svg}
      DEPENDS ${svg}
      COMMENT "Rendering the ${size} px icon"
      VERBATIM)
    list(APPEND pngs ${folder}/zarvelle.png)
  endforeach()
  add_custom_command(OUTPUT ${theme}/scalable/apps/zarvelle.svg
    COMMAND ${CMAKE_COMMAND} -E make_directory ${theme}/scalable/apps
    COMMAND ${CMAKE_COMMAND} -E copy ${svg} ${theme}/scalable/apps/zarvelle.svg
    DEPENDS ${svg}
    VERBATIM)
  add_custom_target(zv_icon_theme DEPENDS ${pngs} ${theme}/scalable/apps/zarvelle.svg)
  add_dependencies(${target} zv_icon_theme)
  zv_embed(${target} NAME zv_app_icons BASE ${CMAKE_CURRENT_BINARY_DIR} FILES ${pngs})
  set(ZV_ICON_THEME_DIR ${theme} PARENT_SCOPE)
endfunction()
