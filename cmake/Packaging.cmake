# Install rules and CPack. Linux gets two packages of the same programs: a relocatable archive
# with an installer into the user's own folders, where the store stays beside the executable,
# and a Debian package for a machine installed for everyone, whose client keeps each user's
# store in that user's data folder. macOS gets an application bundle in a disk image.
set(CPACK_PACKAGE_NAME "quorell")
set(CPACK_PACKAGE_VENDOR "Orvantis")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Orvantis Quorell sign-in client")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
# SPDX-License-Identifier: Apache-2.0; the text travels in the package.
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")

if(APPLE)
  # iconutil turns the PNG into the bundle's .icns at build time.
  set(_iconset "${CMAKE_BINARY_DIR}/quorell.iconset")
  set(_icns "${CMAKE_BINARY_DIR}/quorell.icns")
  add_custom_command(OUTPUT "${_icns}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${_iconset}"
    COMMAND sips -z 32 32 "${QUORELL_ICON}" --out "${_iconset}/icon_32x32.png"
    COMMAND sips -z 64 64 "${QUORELL_ICON}" --out "${_iconset}/icon_32x32@2x.png"
    COMMAND iconutil -c icns "${_iconset}" -o "${_icns}"
    DEPENDS "${QUORELL_ICON}")
  target_sources(quorell PRIVATE "${_icns}")
  set_source_files_properties("${_icns}" PROPERTIES MACOSX_PACKAGE_LOCATION Resources)
  set_target_properties(quorell PROPERTIES
    MACOSX_BUNDLE ON
    OUTPUT_NAME "Orvantis Quorell"
    MACOSX_BUNDLE_INFO_PLIST "${PROJECT_SOURCE_DIR}/packaging/Info.plist.in"
    MACOSX_BUNDLE_BUNDLE_NAME "Orvantis Quorell"
    MACOSX_BUNDLE_GUI_IDENTIFIER "com.orvantis.quorell"
    MACOSX_BUNDLE_ICON_FILE "quorell.icns"
    MACOSX_BUNDLE_SHORT_VERSION_STRING "${PROJECT_VERSION}"
    MACOSX_BUNDLE_BUNDLE_VERSION "${PROJECT_VERSION}")
  install(TARGETS quorell BUNDLE DESTINATION .)
  install(FILES "${PROJECT_SOURCE_DIR}/LICENSE" DESTINATION "Orvantis Quorell.app/Contents/Resources")
  # The guard stands beside the client's executable, inside the bundle.
  install(TARGETS quorell-guard RUNTIME DESTINATION "Orvantis Quorell.app/Contents/MacOS")
  set(_shipped quorell quorell-guard)
  set(CPACK_GENERATOR "DragNDrop")
else()
  # Every program both packages hold, the client last: the installer places them in this
  # order, so a client started meanwhile finds helpers of its version or a later one.
  set(QUORELL_PROGRAMS quorell-guard quorell-identity quorell-profiler quorell)
  set(_shipped ${QUORELL_PROGRAMS})
  # Stripped in both packages, so that the archive and the Debian package hold the same bytes.
  set(CPACK_STRIP_FILES ON)
  # Folders get the same mode whatever the umask of the machine that packs them.
  set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  install(TARGETS ${QUORELL_PROGRAMS} RUNTIME DESTINATION . COMPONENT archive)
  install(FILES "${PROJECT_SOURCE_DIR}/LICENSE" DESTINATION . COMPONENT archive)
  install(TARGETS ${QUORELL_PROGRAMS} RUNTIME DESTINATION "${QUORELL_SYSTEM_PROGRAMS}"
    COMPONENT system)

  # The time the release stands for: SOURCE_DATE_EPOCH when given, else the commit's, else
  # now. It dates the AppStream release, the Debian changelog and every file of both
  # packages, so that two builds of one commit give the same bytes.
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(_epoch "$ENV{SOURCE_DATE_EPOCH}")
  else()
    execute_process(COMMAND git -C "${PROJECT_SOURCE_DIR}" log -1 --format=%ct
      OUTPUT_VARIABLE _epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _git)
    if(NOT _git EQUAL 0 OR NOT _epoch MATCHES "^[0-9]+$")
      string(TIMESTAMP _epoch "%s" UTC)
    endif()
  endif()
  if(NOT _epoch MATCHES "^[0-9]+$")
    message(FATAL_ERROR "SOURCE_DATE_EPOCH = \"${_epoch}\" is not valid: must be seconds since 1970")
  endif()
  set(_outer_epoch "$ENV{SOURCE_DATE_EPOCH}")
  set(ENV{SOURCE_DATE_EPOCH} "${_epoch}")
  string(TIMESTAMP QUORELL_RELEASE_DATE "%Y-%m-%d" UTC)
  string(TIMESTAMP QUORELL_RELEASE_YEAR "%Y" UTC)
  string(TIMESTAMP QUORELL_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  if(_outer_epoch STREQUAL "")
    unset(ENV{SOURCE_DATE_EPOCH})
  else()
    set(ENV{SOURCE_DATE_EPOCH} "${_outer_epoch}")
  endif()
  set(CPACK_QUORELL_SOURCE_DATE_EPOCH "${_epoch}")

  # The menu entry and the AppStream metadata, named by the deployer's desktop id, serve both
  # packages; the per-user installer writes the client's path into the entry.
  set(_made "${CMAKE_BINARY_DIR}/packaging")
  set(_entry "${_made}/${QUORELL_DESKTOP_ID}.desktop")
  set(_metainfo "${_made}/${QUORELL_DESKTOP_ID}.metainfo.xml")
  configure_file("${PROJECT_SOURCE_DIR}/packaging/quorell.desktop.in" "${_entry}" @ONLY)
  configure_file("${PROJECT_SOURCE_DIR}/packaging/quorell.metainfo.xml.in" "${_metainfo}" @ONLY)
  install(FILES "${_entry}" DESTINATION share/applications COMPONENT archive)
  install(FILES "${_metainfo}" DESTINATION share/metainfo COMPONENT archive)
  install(FILES "${_entry}" DESTINATION share/applications COMPONENT system)
  install(FILES "${_metainfo}" DESTINATION share/metainfo COMPONENT system)

  # The per-user installer, with the Debian package of every library the programs load, which
  # it names when one is missing: known once the programs are linked.
  list(JOIN QUORELL_PROGRAMS " " QUORELL_PROGRAM_NAMES)
  set(QUORELL_XCB_PLUGIN "${QT6_INSTALL_PREFIX}/${QT6_INSTALL_PLUGINS}/platforms/libqxcb.so")
  set(QUORELL_LIBRARY_PACKAGES "@QUORELL_LIBRARY_PACKAGES@") # filled in at build time
  configure_file("${PROJECT_SOURCE_DIR}/packaging/install.in" "${_made}/install.in" @ONLY)
  add_custom_command(OUTPUT "${_made}/install"
    COMMAND ${CMAKE_COMMAND} "-DTEMPLATE=${_made}/install.in" "-DOUTPUT=${_made}/install"
      "-DFOLDER=${QUORELL_RUNTIME_DIR}" "-DPROGRAMS=${QUORELL_PROGRAM_NAMES}"
      -P "${PROJECT_SOURCE_DIR}/cmake/LibraryPackages.cmake"
    DEPENDS "${_made}/install.in" "${PROJECT_SOURCE_DIR}/cmake/LibraryPackages.cmake"
      ${QUORELL_PROGRAMS}
    COMMENT "Making the installer, with the Debian packages of the programs' libraries"
    VERBATIM)
  add_custom_target(quorell-installer ALL DEPENDS "${_made}/install")
  install(PROGRAMS "${_made}/install" DESTINATION . COMPONENT archive)
  list(APPEND _shipped quorell-installer)

  # The icon at the sizes launchers and menus ask the hicolor theme for.
  add_executable(quorell-iconsizes "${PROJECT_SOURCE_DIR}/packaging/iconsizes.cpp")
  target_link_libraries(quorell-iconsizes PRIVATE quorell_common Qt6::Gui)
  set(_sizes 16 22 24 32 48 64 128 256)
  set(_icons)
  foreach(_size IN LISTS _sizes)
    list(APPEND _icons "${_made}/icons/${_size}x${_size}.png")
    foreach(_component archive system)
      install(FILES "${_made}/icons/${_size}x${_size}.png"
        DESTINATION "share/icons/hicolor/${_size}x${_size}/apps" RENAME "${QUORELL_DESKTOP_ID}.png"
        COMPONENT ${_component})
    endforeach()
  endforeach()
  # Leak checks off: a sanitizer build runs the tool too, and Qt keeps its plugins to the end.
  add_custom_command(OUTPUT ${_icons}
    COMMAND ${CMAKE_COMMAND} -E make_directory "${_made}/icons"
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 QT_QPA_PLATFORM=offscreen
      $<TARGET_FILE:quorell-iconsizes> "${QUORELL_ICON}" "${_made}/icons" ${_sizes}
    DEPENDS quorell-iconsizes "${QUORELL_ICON}"
    COMMENT "Making the icon at ${_sizes}")
  add_custom_target(quorell-icons ALL DEPENDS ${_icons})
  list(APPEND _shipped quorell-icons)

  # The Debian package's own files: the command /usr/bin/quorell, a link to the client (which
  # finds its helpers and its guard beside its real path), the manual page, the copyright and
  # the changelog, compressed as Debian wants them and without a time in the gzip header.
  set(_system "${_made}/system")
  file(MAKE_DIRECTORY "${_system}")
  file(CREATE_LINK "../${QUORELL_SYSTEM_PROGRAMS}/quorell" "${_system}/quorell" SYMBOLIC)
  install(FILES "${_system}/quorell" DESTINATION bin COMPONENT system)
  configure_file("${PROJECT_SOURCE_DIR}/packaging/copyright.in" "${_system}/copyright" @ONLY)
  configure_file("${PROJECT_SOURCE_DIR}/packaging/changelog.in" "${_system}/changelog" @ONLY)
  configure_file("${PROJECT_SOURCE_DIR}/packaging/quorell.1.in" "${_system}/quorell.1" @ONLY)
  install(FILES "${_system}/copyright" DESTINATION share/doc/quorell COMPONENT system)
  set(_compressed)
  foreach(_page changelog quorell.1)
    add_custom_command(OUTPUT "${_system}/${_page}.gz"
      COMMAND gzip -9 -n -c "${_system}/${_page}" > "${_system}/${_page}.gz"
      DEPENDS "${_system}/${_page}")
    list(APPEND _compressed "${_system}/${_page}.gz")
  endforeach()
  add_custom_target(quorell-system-docs ALL DEPENDS ${_compressed})
  list(APPEND _shipped quorell-system-docs)
  install(FILES "${_system}/changelog.gz" DESTINATION share/doc/quorell COMPONENT system)
  install(FILES "${_system}/quorell.1.gz" DESTINATION share/man/man1 COMPONENT system)

  set(CPACK_GENERATOR "TGZ;DEB")
  # Each generator takes its component (cmake/PackageComponents.cmake).
  set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_SOURCE_DIR}/cmake/PackageComponents.cmake")
  set(CPACK_QUORELL_BINARY_DIR "${CMAKE_BINARY_DIR}")
  set(CPACK_PACKAGE_FILE_NAME "quorell-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR}")
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  # Both packages made again, the same bytes from any clone of one commit on any machine.
  set(CPACK_POST_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/ReproduciblePackages.cmake")

  # The Debian package: quorell_<version>_<arch>.deb, its Depends from the programs' libraries
  # (dpkg-shlibdeps) and what the client runs: curl, and Qt's platform plugins, which Qt's
  # libraries only recommend.
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "curl, qt6-qpa-plugins")
  set(CPACK_DEBIAN_PACKAGE_SECTION "net")
  set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Orvantis <${QUORELL_CONTACT_EMAIL}>")
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://${QUORELL_WEBSITE}/")
  # Its first line, the summary, is CPACK_PACKAGE_DESCRIPTION_SUMMARY.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "A web site of the Orvantis Quorell sign-in service shows a short code. Type it
into the client and press Proceed: the client signs a request for this computer
and sends it to the service, which signs you in on the web site. A master
password guards every start; each user keeps their own.")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
endif()

# What the packages hold and nothing else (not the reference service, which takes longer to
# build than the client): the package preset builds this target.
add_custom_target(quorell-shipped)
add_dependencies(quorell-shipped ${_shipped})

include(CPack)
