# What `cmake --install` puts under the prefix: the desktop program and the
# command-line client in bin/, the summary engine's helper in
# libexec/corvane-pro/ (the program looks there beside its own folder), the
# launcher entry, the icon in the hicolor theme at every usual size and the
# software centre's metainfo. The diarization models, when a packager
# supplies them, are installed by DiarizationModels.cmake.
include(GNUInstallDirs)

set(CORVANE_APP_ID com.brannock.corvanepro)
set(CORVANE_RELEASE_DATE 2026-12-19)
set(data_dir ${CMAKE_SOURCE_DIR}/data)
set(out_dir ${CMAKE_BINARY_DIR}/data)

install(TARGETS CorvanePro corvane-pro RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS quillet-helper RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/corvane-pro)

# The libraries that scripts/setup built into the cache (those the Debian
# release lacks) go beside the programs, in lib/corvane-pro, and the installed
# programs find them there through their run path; the build tree's programs
# load them from the cache.
if(CORVANE_DEPS_PREFIXES)
  set(deps_dir ${CMAKE_INSTALL_LIBDIR}/corvane-pro)
  foreach(prefix IN LISTS CORVANE_DEPS_PREFIXES)
    install(DIRECTORY ${prefix}/lib/ DESTINATION ${deps_dir}
      FILES_MATCHING PATTERN "*.so*"
      PATTERN cmake EXCLUDE PATTERN pkgconfig EXCLUDE)
  endforeach()
  file(RELATIVE_PATH from_bin /${CMAKE_INSTALL_BINDIR} /${deps_dir})
  file(RELATIVE_PATH from_libexec /${CMAKE_INSTALL_LIBEXECDIR}/corvane-pro /${deps_dir})
  set_target_properties(CorvanePro corvane-pro PROPERTIES INSTALL_RPATH "$ORIGIN/${from_bin}")
  set_target_properties(quillet-helper PROPERTIES INSTALL_RPATH "$ORIGIN/${from_libexec}")
endif()

# The entry's Exec line names the program under the prefix the install is
# made for (`cmake --install --prefix` may differ from the configured one),
# so the entry is written at install time.
install(CODE "
  set(CORVANE_INSTALLED_PROGRAM \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/CorvanePro\")
  configure_file(\"${data_dir}/${CORVANE_APP_ID}.desktop.in\" \"${out_dir}/${CORVANE_APP_ID}.desktop\" @ONLY)
")
install(FILES ${out_dir}/${CORVANE_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
configure_file(${data_dir}/${CORVANE_APP_ID}.metainfo.xml.in ${out_dir}/${CORVANE_APP_ID}.metainfo.xml @ONLY)
install(FILES ${out_dir}/${CORVANE_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# The icon: the drawing itself, and PNGs rendered from it for the desktops
# and tools that read only bitmaps.
set(icon_svg ${data_dir}/icons/${CORVANE_APP_ID}.svg)
install(FILES ${icon_svg} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
find_program(CORVANE_RSVG_CONVERT rsvg-convert REQUIRED)
set(icon_pngs "")
foreach(size 16 24 32 48 64 128 256 512)
  set(png ${out_dir}/icons/${size}x${size}/${CORVANE_APP_ID}.png)
  add_custom_command(OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}/icons/${size}x${size}
    COMMAND ${CORVANE_RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${icon_svg}
    DEPENDS ${icon_svg}
    COMMENT "Rendering the ${size}x${size} icon")
  list(APPEND icon_pngs ${png})
  install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
add_custom_target(corvane_icons ALL DEPENDS ${icon_pngs})
