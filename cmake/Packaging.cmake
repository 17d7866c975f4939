# Install rules and CPack. The password store lives beside the client's executable and must
# stay writable by the user, so Linux gets a relocatable archive with an installer into the
# user's own folders, and macOS an application bundle in a disk image.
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
  set(_shipped quorell quorell-guard quorell-identity quorell-profiler)
  install(TARGETS ${_shipped} RUNTIME DESTINATION .)
  install(FILES "${PROJECT_SOURCE_DIR}/LICENSE" DESTINATION .)

  # The time the release stands for: SOURCE_DATE_EPOCH when given, else the commit's, else
  # now. It dates the AppStream release and every file of the archive, so that two builds of
  # one commit give the same bytes.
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
  if(_outer_epoch STREQUAL "")
    unset(ENV{SOURCE_DATE_EPOCH})
  else()
    set(ENV{SOURCE_DATE_EPOCH} "${_outer_epoch}")
  endif()
  set(CPACK_QUORELL_SOURCE_DATE_EPOCH "${_epoch}")

  # The per-user installer, the menu entry and the AppStream metadata, named by the
  # deployer's desktop id; the installer writes the client's path into the entry.
  set(_made "${CMAKE_BINARY_DIR}/packaging")
  configure_file("${PROJECT_SOURCE_DIR}/packaging/install.in" "${_made}/install" @ONLY)
  configure_file("${PROJECT_SOURCE_DIR}/packaging/quorell.desktop.in"
    "${_made}/${QUORELL_DESKTOP_ID}.desktop" @ONLY)
  configure_file("${PROJECT_SOURCE_DIR}/packaging/quorell.metainfo.xml.in"
    "${_made}/${QUORELL_DESKTOP_ID}.metainfo.xml" @ONLY)
  install(PROGRAMS "${_made}/install" DESTINATION .)
  install(FILES "${_made}/${QUORELL_DESKTOP_ID}.desktop" DESTINATION share/applications)
  install(FILES "${_made}/${QUORELL_DESKTOP_ID}.metainfo.xml" DESTINATION share/metainfo)

  # The icon at the sizes launchers and menus ask the hicolor theme for.
  add_executable(quorell-iconsizes "${PROJECT_SOURCE_DIR}/packaging/iconsizes.cpp")
  target_link_libraries(quorell-iconsizes PRIVATE quorell_common Qt6::Gui)
  set(_sizes 16 22 24 32 48 64 128 256)
  set(_icons)
  foreach(_size IN LISTS _sizes)
    list(APPEND _icons "${_made}/icons/${_size}x${_size}.png")
    install(FILES "${_made}/icons/${_size}x${_size}.png"
      DESTINATION "share/icons/hicolor/${_size}x${_size}/apps" RENAME "${QUORELL_DESKTOP_ID}.png")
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

  set(CPACK_GENERATOR "TGZ")
  set(CPACK_PACKAGE_FILE_NAME "quorell-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR}")
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  # The archive made again with its names sorted, one time and owner for every entry and no
  # time in the gzip header: the same bytes from any clone of one commit.
  set(CPACK_POST_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/ReproducibleArchive.cmake")
endif()

# What the archive holds and nothing else (not the reference service, which takes longer to
# build than the client): the package preset builds this target.
add_custom_target(quorell-shipped)
add_dependencies(quorell-shipped ${_shipped})

include(CPack)
