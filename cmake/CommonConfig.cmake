# Compile settings shared by every target of the project.
add_library(quorell_common INTERFACE)
target_compile_features(quorell_common INTERFACE cxx_std_20)
# Every file includes the project's own headers from the source root ("base/files.h").
target_include_directories(quorell_common INTERFACE ${PROJECT_SOURCE_DIR})
# The project's own code stays clean under these; Qt, Boost and OpenSSL come in as system
# headers (imported targets), so their warnings are not ours.
target_compile_options(quorell_common INTERFACE -Wall -Wextra -Wpedantic
  -Wshadow -Wconversion -Wsign-conversion -Wold-style-cast -Wnon-virtual-dtor
  -Woverloaded-virtual -Wformat=2 -Wcast-qual
  $<$<BOOL:${QUORELL_WERROR}>:-Werror>)
target_compile_definitions(quorell_common INTERFACE
  QT_NO_CAST_FROM_ASCII
  QT_NO_CAST_TO_ASCII
  QT_NO_CAST_FROM_BYTEARRAY
  QT_NO_NARROWING_CONVERSIONS_IN_CONNECT
  QT_USE_QSTRINGBUILDER
  QT_DISABLE_DEPRECATED_BEFORE=0x060400
  $<$<BOOL:${QUORELL_PORTABLE_POSIX}>:QUORELL_PORTABLE_POSIX>)

# Line tables only (-g1): file and line in stack traces and sanitizer reports, at about a
# fifth less build time than full debug information. CI builds this way.
option(QUORELL_LINE_TABLES "Debug information as line tables only (-g1)" OFF)
set(_line_tables $<$<CONFIG:Debug,RelWithDebInfo>:-g1>)
target_compile_options(quorell_common INTERFACE $<$<BOOL:${QUORELL_LINE_TABLES}>:${_line_tables}>)
# Full debug information on Asio's and Beast's templates is a third of the compile time of the
# files that use them (70 s of a CI build): those targets get line tables in any case.
function(quorell_heavy_templates target)
  target_compile_options(${target} PRIVATE ${_line_tables})
endfunction()

# Reproducible: nothing of the folders the build ran in reaches a program (__FILE__, debug
# information), so two builds of one commit at different paths give the same bytes.
target_compile_options(quorell_common INTERFACE
  "-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=" "-ffile-prefix-map=${PROJECT_BINARY_DIR}/=")

# Hardening for every program (the client holds a master password and a deployment's key):
# position-independent, stack protector and clash protection, control-flow protection on
# x86-64, fortified libc calls where optimised, full RELRO (BIND_NOW), no executable stack.
# Off in the sanitizer and fuzz builds, whose runtimes bring their own checks.
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize" OR QUORELL_FUZZ)
  set(_harden_default OFF)
else()
  set(_harden_default ON)
endif()
option(QUORELL_HARDEN "Hardened compile and link flags" ${_harden_default})
include(CheckPIESupported)
check_pie_supported(LANGUAGES CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
if(QUORELL_HARDEN)
  target_compile_options(quorell_common INTERFACE
    -fstack-protector-strong -fstack-clash-protection -Werror=format-security
    $<$<STREQUAL:${CMAKE_SYSTEM_PROCESSOR},x86_64>:-fcf-protection>)
  # _FORTIFY_SOURCE needs optimisation; level 3 needs GCC 12 or later.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12)
    set(_fortify 3)
  else()
    set(_fortify 2)
  endif()
  target_compile_options(quorell_common INTERFACE
    $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=${_fortify}>)
  target_link_options(quorell_common INTERFACE -Wl,-z,relro,-z,now,-z,noexecstack)
endif()
