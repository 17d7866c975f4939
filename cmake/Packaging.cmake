# Install rules and CPack. The password store lives beside the client's executable and must
# stay writable by the user, so Linux gets a relocatable archive to unpack where the user can
# write, and macOS an application bundle in a disk image.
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
  install(FILES "${PROJECT_SOURCE_DIR}/packaging/quorell.desktop" "${PROJECT_SOURCE_DIR}/LICENSE"
    DESTINATION .)
  install(FILES "${QUORELL_ICON}" DESTINATION . RENAME quorell.png)
  set(CPACK_GENERATOR "TGZ")
  set(CPACK_PACKAGE_FILE_NAME "quorell-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR}")
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
endif()

# What the archive holds and nothing else (not the reference service, which takes longer to
# build than the client): the package preset builds this target.
add_custom_target(quorell-shipped)
add_dependencies(quorell-shipped ${_shipped})

include(CPack)
