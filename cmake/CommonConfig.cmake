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
