# Run at build time (cmake -P), once the programs are linked: writes the per-user installer,
# TEMPLATE with @QUORELL_LIBRARY_PACKAGES@ replaced by one line "library package" for every
# library the PROGRAMS (names, separated by blanks, in FOLDER) load, as the loader finds them here and dpkg names their
# packages. The installer names those packages when a library is missing on the machine it
# runs on. A library no package holds (a build outside Debian) is left out: the installer then
# names the library itself.
separate_arguments(PROGRAMS)
foreach(_name IN LISTS PROGRAMS)
  set(_program "${FOLDER}/${_name}")
  execute_process(COMMAND ldd "${_program}" OUTPUT_VARIABLE _ldd RESULT_VARIABLE _result)
  if(NOT _result EQUAL 0)
    message(FATAL_ERROR "ldd ${_program} failed")
  endif()
  string(REGEX MATCHALL "[^\n\t ]+ => /[^\n ]+" _pairs "${_ldd}")
  foreach(_pair IN LISTS _pairs)
    string(REGEX REPLACE " => .*" "" _library "${_pair}")
    string(REGEX REPLACE ".* => " "" _location "${_pair}")
    set(_where_${_library} "${_location}")
    list(APPEND _libraries "${_library}")
  endforeach()
endforeach()
list(REMOVE_DUPLICATES _libraries)
list(SORT _libraries)

# dpkg knows a file by the path its package gives, with /usr merged or not: each library is
# asked for in every form, all in one dpkg-query (which reads every package's file list).
set(_paths)
foreach(_library IN LISTS _libraries)
  set(_location "${_where_${_library}}")
  file(REAL_PATH "${_location}" _real)
  set(_forms_${_library})
  foreach(_path "${_location}" "${_real}")
    string(REGEX REPLACE "^/usr/" "/" _unmerged "${_path}")
    list(APPEND _forms_${_library} "${_unmerged}" "/usr${_unmerged}")
  endforeach()
  list(APPEND _paths ${_forms_${_library}})
endforeach()
list(REMOVE_DUPLICATES _paths)
execute_process(COMMAND dpkg-query -S ${_paths} OUTPUT_VARIABLE _owners ERROR_QUIET)
string(REPLACE "\n" ";" _owners "${_owners}")
foreach(_line IN LISTS _owners)
  if(_line MATCHES "^([^:, ]+)(:[^:, ]+)?: (/.*)$")
    set(_owner_${CMAKE_MATCH_3} "${CMAKE_MATCH_1}")
  endif()
endforeach()

set(_table "")
foreach(_library IN LISTS _libraries)
  foreach(_path IN LISTS _forms_${_library})
    if(DEFINED _owner_${_path})
      string(APPEND _table "${_library} ${_owner_${_path}}\n")
      break()
    endif()
  endforeach()
endforeach()
string(STRIP "${_table}" QUORELL_LIBRARY_PACKAGES)
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
file(CHMOD "${OUTPUT}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
  GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
