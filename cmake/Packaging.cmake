# Manual pages, shell completion and the Debian package.
#
# Manual pages are made from the programs' own --help with help2man, so they
# never drift from the options; without help2man (or when cross-compiling)
# there are none. `cpack -G DEB` in a build folder makes the .deb; its
# dependencies come from the shared libraries the programs actually link
# (dpkg-shlibdeps).
include(GNUInstallDirs)

find_program(HELP2MAN help2man)
if(HELP2MAN AND NOT CMAKE_CROSSCOMPILING)
  set(man_pages "")
  foreach(prog_and_name
          "pyrlen-flash|update a Pyrlen MIDI controller's firmware from a terminal"
          "pyrlen-sim|a virtual Pyrlen MIDI controller for tests and demos")
    string(REPLACE "|" ";" parts "${prog_and_name}")
    list(GET parts 0 prog)
    list(GET parts 1 summary)
    set(page "${CMAKE_BINARY_DIR}/man/${prog}.1")
    add_custom_command(
      OUTPUT "${page}.gz"
      COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_BINARY_DIR}/man"
      COMMAND "${HELP2MAN}" --no-info --no-discard-stderr "--version-string=${PROJECT_VERSION}"
              "--name=${summary}" --section=1 --output "${page}" "$<TARGET_FILE:${prog}>"
      COMMAND gzip -9nf "${page}"
      DEPENDS ${prog}
      COMMENT "Manual page of ${prog}"
      VERBATIM)
    list(APPEND man_pages "${page}.gz")
  endforeach()
  # The window takes no options worth a generated page; its page is written.
  set(updater_page "${CMAKE_BINARY_DIR}/man/pyrlen-updater.1.gz")
  add_custom_command(
    OUTPUT "${updater_page}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_BINARY_DIR}/man"
    COMMAND sh -c "gzip -9n < '${PROJECT_SOURCE_DIR}/res/packaging/pyrlen-updater.1' > '${updater_page}'"
    DEPENDS "${PROJECT_SOURCE_DIR}/res/packaging/pyrlen-updater.1"
    VERBATIM)
  list(APPEND man_pages "${updater_page}")
  add_custom_target(man_pages ALL DEPENDS ${man_pages})
  install(FILES ${man_pages} DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
endif()

install(FILES "${PROJECT_SOURCE_DIR}/res/completions/pyrlen-flash" "${PROJECT_SOURCE_DIR}/res/completions/pyrlen-sim"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/bash-completion/completions")

# Debian wants the changelog compressed and exactly this copyright file.
set(deb_doc "${CMAKE_INSTALL_DATADIR}/doc/pyrlen-updater")
set(changelog_gz "${CMAKE_BINARY_DIR}/packaging/changelog.gz")
add_custom_command(
  OUTPUT "${changelog_gz}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_BINARY_DIR}/packaging"
  COMMAND sh -c "gzip -9n < '${PROJECT_SOURCE_DIR}/res/packaging/changelog' > '${changelog_gz}'"
  DEPENDS "${PROJECT_SOURCE_DIR}/res/packaging/changelog"
  VERBATIM)
add_custom_target(package_docs ALL DEPENDS "${changelog_gz}")
install(FILES "${changelog_gz}" "${PROJECT_SOURCE_DIR}/res/packaging/copyright" DESTINATION "${deb_doc}")

set(CPACK_PACKAGE_NAME "pyrlen-updater")
set(CPACK_PACKAGE_VENDOR "Pyrlen")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware updater for Pyrlen series MIDI controllers")
set(CPACK_PACKAGE_DESCRIPTION "Puts a new firmware image on a Pyrlen series MIDI controller over the ALSA
sequencer or JACK: a window (pyrlen-updater), a command-line updater for
scripts and production (pyrlen-flash), and a virtual controller for trying
it without hardware (pyrlen-sim).")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Pyrlen updater developers <updater@pyrlen.org>")
set(CPACK_DEBIAN_PACKAGE_SECTION "sound")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://pyrlen.org/")
include(CPack)
