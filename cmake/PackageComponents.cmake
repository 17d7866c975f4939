# Read by CPack for each of its generators (CPACK_PROJECT_CONFIG_FILE): the archive takes the
# "archive" component, laid out for the per-user installer in one folder; the Debian package
# the "system" one, under /usr.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_INSTALL_CMAKE_PROJECTS "${CPACK_QUORELL_BINARY_DIR};Quorell;system;/")
else()
  set(CPACK_INSTALL_CMAKE_PROJECTS "${CPACK_QUORELL_BINARY_DIR};Quorell;archive;/")
endif()
