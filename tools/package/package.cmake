# The installable package: quelmaris-drelvaunt_<version>_amd64.deb with the program, its desktop
# entry and icons, built by `cpack` in the product tree (scripts/package).
include(GNUInstallDirs)
# Packing installs only what the product needs; without this, cpack would first build every
# target of the tree (tests, benches) through "all".
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)
install(TARGETS quelmaris-drelvaunt RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/io.quelmaris.drelvaunt.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
# The documents Debian asks of a package: the copyright file, the changelog and the manual page,
# compressed without a time stamp so that the same sources give the same package.
set(qd_package_docs ${CMAKE_BINARY_DIR}/package-docs)
file(MAKE_DIRECTORY ${qd_package_docs})
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${qd_package_docs}/changelog @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/quelmaris-drelvaunt.1.in ${qd_package_docs}/quelmaris-drelvaunt.1 @ONLY)
foreach(doc changelog quelmaris-drelvaunt.1)
  execute_process(COMMAND gzip -9nf ${doc} WORKING_DIRECTORY ${qd_package_docs} RESULT_VARIABLE qd_gzip_rc)
  if(NOT qd_gzip_rc EQUAL 0)
    message(FATAL_ERROR "gzip of ${qd_package_docs}/${doc} failed")
  endif()
endforeach()
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${qd_package_docs}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quelmaris-drelvaunt)
install(FILES ${qd_package_docs}/quelmaris-drelvaunt.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# The packed agent package goes in the program's resource folder, where the agent install finds it.
if(NOT qd_cli_package STREQUAL "")
  install(FILES ${qd_cli_package} DESTINATION lib/quelmaris-drelvaunt/resources)
endif()
foreach(icon 32x32:32x32 128x128:128x128 256x256:128x128@2x)
  string(REPLACE ":" ";" parts ${icon})
  list(GET parts 0 size)
  list(GET parts 1 file)
  install(FILES ${PROJECT_SOURCE_DIR}/icons/${file}.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps
          RENAME io.quelmaris.drelvaunt.png)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quelmaris-drelvaunt)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_VENDOR "Quelmaris")
set(CPACK_PACKAGE_CONTACT "Quelmaris <releases@quelmaris.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop workbench for local projects with the Quelmaris AI services")
# The extended description, below the summary line that CPack puts first.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Quelmaris Drelvaunt opens workspaces over local project folders, each with
its terminals and the Quelmaris command-line agent, and adds an assistant,
media generation, social publication and the Quelmaris account services.
The front end runs in a WebKitGTK window; keys and sign-ins are kept in the
desktop's credential vault.")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_FILE_NAME "quelmaris-drelvaunt_${PROJECT_VERSION}_amd64.deb")
# Whatever the program links, as dpkg-shlibdeps finds it; on top, the desktop opener, the
# libcurl the HTTPS client needs: its functions date from 7.66, but CURLOPT_PROTOCOLS_STR, which
# keeps every call to https, from 7.85 (an older libcurl refuses the option, and so every call),
# and the confinement of a project's validation (bubblewrap, and slirp4netns for the network of
# its installation), without which the isolated validation refuses to run.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "xdg-utils, libcurl4 (>= 7.85.0), bubblewrap, slirp4netns")
# Symbols stay in the build tree.
set(CPACK_STRIP_FILES ON)
include(CPack)
