# The project's version as the generated header <wexaclient/version.h>
# (installed beside host.h). The target wexa_version gives its folder to the
# engine and to every tool that prints the version.
configure_file(${CMAKE_SOURCE_DIR}/cmake/version.h.in
  ${CMAKE_BINARY_DIR}/generated/wexaclient/version.h @ONLY)
add_library(wexa_version INTERFACE)
target_include_directories(wexa_version INTERFACE ${CMAKE_BINARY_DIR}/generated)

# Who the release comes from, as the Windows version resources, the MSI
# and the packages name it.
set(WEXA_COMPANY "The WexaClient Authors")
set(WEXA_COPYRIGHT "Copyright 2027 The WexaClient Authors. Licensed under the Apache License 2.0 (Apache-2.0)")

# wexa_add_version_resource(<target> <description>): a VERSIONINFO resource
# for a Windows program or DLL, compiled with windres, naming the target's
# file as OriginalFilename.
function(wexa_add_version_resource target description)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "SHARED_LIBRARY")
    set(WEXA_RC_FILETYPE VFT_DLL)
    set(suffix ${CMAKE_SHARED_LIBRARY_SUFFIX})
    set(prefix ${CMAKE_SHARED_LIBRARY_PREFIX})
  else()
    set(WEXA_RC_FILETYPE VFT_APP)
    set(suffix ${CMAKE_EXECUTABLE_SUFFIX})
    set(prefix "")
  endif()
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  set(WEXA_RC_NAME ${name})
  set(WEXA_RC_FILENAME ${prefix}${name}${suffix})
  set(WEXA_RC_DESCRIPTION ${description})
  set(rc ${CMAKE_BINARY_DIR}/generated/${target}.rc)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()
