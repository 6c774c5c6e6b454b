# The project's version as the generated header <wexaclient/version.h>
# (installed beside host.h). The target wexa_version gives its folder to the
# engine and to every tool that prints the version.
configure_file(${CMAKE_SOURCE_DIR}/cmake/version.h.in
  ${CMAKE_BINARY_DIR}/generated/wexaclient/version.h @ONLY)
add_library(wexa_version INTERFACE)
target_include_directories(wexa_version INTERFACE ${CMAKE_BINARY_DIR}/generated)
