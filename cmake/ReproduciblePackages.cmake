# Run by CPack once it has made a package (CPACK_POST_BUILD_SCRIPTS), to make it the same bytes
# on any machine.
#
# The archive: what CPack wrote varies with the build: the order the folders listed their files
# in, each file's time, the owner, the umask, and the time in the gzip header. It is made again
# from its own contents with GNU tar and gzip: names sorted, every entry dated SOURCE_DATE_EPOCH
# (as the build fixed it) and owned by root, modes rwxr-xr-x or rw-r--r--, and no name or time
# for gzip.
#
# The Debian package: CPack dates its files and sorts them, but counts its Installed-Size in the
# blocks the build machine's file system gave the files and folders. It is made again with
# dpkg-deb from its own contents, with Installed-Size counted as dpkg-gencontrol counts it (each
# file and link by its size in KiB, rounded up, each folder as 1), one compressor thread, and
# its files dated SOURCE_DATE_EPOCH and owned by root.
foreach(_package IN LISTS CPACK_PACKAGE_FILES)
  if(_package MATCHES "\\.deb$")
    set(_unpacked "${_package}.contents")
    file(REMOVE_RECURSE "${_unpacked}")
    execute_process(COMMAND dpkg-deb -R "${_package}" "${_unpacked}" RESULT_VARIABLE _result)
    if(NOT _result EQUAL 0)
      message(FATAL_ERROR "Cannot unpack ${_package} to make it again")
    endif()
    file(GLOB_RECURSE _entries LIST_DIRECTORIES true RELATIVE "${_unpacked}" "${_unpacked}/*")
    set(_size 1) # the package's top folder
    foreach(_entry IN LISTS _entries)
      if(_entry MATCHES "^DEBIAN(/|$)")
        continue()
      elseif(IS_SYMLINK "${_unpacked}/${_entry}")
        file(READ_SYMLINK "${_unpacked}/${_entry}" _target)
        string(LENGTH "${_target}" _bytes)
      elseif(IS_DIRECTORY "${_unpacked}/${_entry}")
        math(EXPR _size "${_size} + 1")
        continue()
      else()
        file(SIZE "${_unpacked}/${_entry}" _bytes)
      endif()
      math(EXPR _size "${_size} + (${_bytes} + 1023) / 1024")
    endforeach()
    file(READ "${_unpacked}/DEBIAN/control" _control)
    string(REGEX REPLACE "\nInstalled-Size: [0-9]+\n" "\nInstalled-Size: ${_size}\n" _control
      "${_control}")
    file(WRITE "${_unpacked}/DEBIAN/control" "${_control}")
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env "SOURCE_DATE_EPOCH=${CPACK_QUORELL_SOURCE_DATE_EPOCH}"
        dpkg-deb --root-owner-group -Zxz --threads-max=1 --build "${_unpacked}" "${_package}.new"
      OUTPUT_QUIET RESULT_VARIABLE _result)
    if(NOT _result EQUAL 0)
      message(FATAL_ERROR "Cannot make ${_package} again (dpkg-deb: ${_result})")
    endif()
    file(RENAME "${_package}.new" "${_package}")
    file(REMOVE_RECURSE "${_unpacked}")
    message(STATUS "Made ${_package} reproducible (Installed-Size ${_size}, SOURCE_DATE_EPOCH ${CPACK_QUORELL_SOURCE_DATE_EPOCH})")
    continue()
  endif()
  if(NOT _package MATCHES "\\.tar\\.gz$")
    continue()
  endif()
  set(_archive "${_package}")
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
