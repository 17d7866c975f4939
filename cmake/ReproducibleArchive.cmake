# Run by CPack once it has made the archive (CPACK_POST_BUILD_SCRIPTS). What it wrote varies
# with the build: the order the folders listed their files in, each file's time, the owner,
# the umask, and the time in the gzip header. The archive is made again from its own contents
# with GNU tar and gzip: names sorted, every entry dated SOURCE_DATE_EPOCH (as the build
# fixed it) and owned by root, modes rwxr-xr-x or rw-r--r--, and no name or time for gzip.
foreach(_archive IN LISTS CPACK_PACKAGE_FILES)
  if(NOT _archive MATCHES "\\.tar\\.gz$")
    continue()
  endif()
  set(_unpacked "${_archive}.contents")
  file(REMOVE_RECURSE "${_unpacked}")
  file(MAKE_DIRECTORY "${_unpacked}")
  execute_process(COMMAND ${CMAKE_COMMAND} -E tar xzf "${_archive}"
    WORKING_DIRECTORY "${_unpacked}" RESULT_VARIABLE _result)
  if(NOT _result EQUAL 0)
    message(FATAL_ERROR "Cannot unpack ${_archive} to make it again")
  endif()
  file(GLOB _top RELATIVE "${_unpacked}" "${_unpacked}/*")
  execute_process(
    COMMAND tar --sort=name --format=gnu "--mtime=@${CPACK_QUORELL_SOURCE_DATE_EPOCH}"
      --owner=0 --group=0 --numeric-owner --mode=u=rwX,go=rX -C "${_unpacked}" -cf - ${_top}
    COMMAND gzip -9 -n
    OUTPUT_FILE "${_archive}.new"
    RESULTS_VARIABLE _result)
  list(FILTER _result EXCLUDE REGEX "^0$")
  if(_result)
    message(FATAL_ERROR "Cannot make ${_archive} again (tar, gzip: ${_result})")
  endif()
  file(RENAME "${_archive}.new" "${_archive}")
  file(REMOVE_RECURSE "${_unpacked}")
  message(STATUS "Made ${_archive} reproducible (SOURCE_DATE_EPOCH ${CPACK_QUORELL_SOURCE_DATE_EPOCH})")
endforeach()
