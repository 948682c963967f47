# What cmake --install puts where (any prefix, and DESTDIR), and the Debian
# package that scripts/package makes of it with CPack.
#
#   bin/velmora                                  the player
#   libexec/velmora/velmora-box                  the desktop host's box helper
#   share/velmora/demo.avi                       the demo film
#   share/applications/velmora.desktop           the desktop entry (opens AVI files)
#   share/icons/hicolor/scalable/apps/velmora.svg
#   share/man/man1/velmora.1.gz
#   share/doc/velmora/copyright, changelog.gz
install(TARGETS velmora RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS velmora_box RUNTIME DESTINATION ${VELMORA_INSTALL_HELPERDIR})
install(FILES ${PROJECT_SOURCE_DIR}/samples/demo.avi DESTINATION ${CMAKE_INSTALL_DATADIR}/velmora)
install(FILES ${PROJECT_SOURCE_DIR}/dist/velmora.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/dist/velmora.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${PROJECT_SOURCE_DIR}/dist/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The man page names the installed files, so it is written at install time,
# against the prefix of that install (cmake --install --prefix, or CPack's),
# straight into place, and compressed as Debian keeps man pages; so is the
# changelog.
install(CODE "
  set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
  set(PACKAGE_VERSION \"${PROJECT_VERSION}\")
  set(DEMO_FILE \"\${prefix}/${CMAKE_INSTALL_DATADIR}/velmora/demo.avi\")
  set(BOX_PROGRAM \"\${prefix}/${VELMORA_INSTALL_HELPERDIR}/velmora-box\")
  foreach(item \"velmora.1.in;${CMAKE_INSTALL_MANDIR}/man1/velmora.1\" \"changelog;${CMAKE_INSTALL_DOCDIR}/changelog\")
    list(GET item 0 source)
    list(GET item 1 target)
    set(target \"\$ENV{DESTDIR}\${prefix}/\${target}\")
    message(STATUS \"Installing: \${target}.gz\")
    configure_file(\"${PROJECT_SOURCE_DIR}/dist/\${source}\" \"\${target}\" @ONLY)
    execute_process(COMMAND gzip -9nf \"\${target}\" RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR \"gzip \${target}: \${failed}\")
    endif()
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${target}.gz\")
  endforeach()
")

# scripts/package: velmora_VERSION_ARCH.deb. Its dependencies are worked out
# from the installed binaries by dpkg-shlibdeps.
set(VELMORA_PACKAGE_MAINTAINER "Velmora developers <velmora@example.org>"
  CACHE STRING "The Debian package's maintainer")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the Velmora developers")
set(CPACK_PACKAGE_CONTACT ${VELMORA_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "full-screen AVI player")
set(CPACK_PACKAGE_DESCRIPTION "Velmora plays an AVI file full screen: its first video stream
decoded into 256-colour pictures shown unscaled on an 800 x 600 screen,
and its first audio stream with it. Open a file with velmora FILE, from
the file manager, or in its open-file dialog. Without a display it plays
on a headless host that records what it showed and played.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
# The install's own prefix is the package's, so that the man page names
# the files where the package puts them.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
include(CPack)
