# Compile settings shared by every target of the project.
add_library(quorell_common INTERFACE)
target_compile_features(quorell_common INTERFACE cxx_std_20)
target_compile_options(quorell_common INTERFACE -Wall -Wextra -Wpedantic
  $<$<BOOL:${QUORELL_WERROR}>:-Werror>)
target_compile_definitions(quorell_common INTERFACE
  QT_NO_CAST_FROM_ASCII
  QT_NO_CAST_TO_ASCII
  QT_NO_CAST_FROM_BYTEARRAY
  QT_DISABLE_DEPRECATED_BEFORE=0x060400)

# Line tables only (-g1): file and line in stack traces and sanitizer reports, at about a
# fifth less build time than full debug information. CI builds this way.
option(QUORELL_LINE_TABLES "Debug information as line tables only (-g1)" OFF)
target_compile_options(quorell_common INTERFACE
  $<$<BOOL:${QUORELL_LINE_TABLES}>:$<$<CONFIG:Debug,RelWithDebInfo>:-g1>>)
