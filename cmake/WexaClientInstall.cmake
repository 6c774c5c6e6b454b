# Installation: the plug-in with its versioned SONAME and its header, the
# tools, and the package files through which a host's build finds them:
#
#   find_package(WexaClient 1 REQUIRED)
#   target_link_libraries(host PRIVATE WexaClient::wexaclient)   # links the plug-in
#   target_link_libraries(host PRIVATE WexaClient::headers)      # the header alone, for dlopen
#
#   cc host.c $(pkg-config --cflags --libs wexaclient)
#   pkg-config --variable=plugin wexaclient                      # the file to dlopen
#
# Other components that install next to the engine add their own install()
# rules after the block of theirs at the end of this file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(WEXA_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/WexaClient)
set(WEXA_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

set_target_properties(wexaclient PROPERTIES
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR})
target_include_directories(wexaclient INTERFACE
  $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

# The header alone, for hosts that load the plug-in with dlopen.
add_library(wexaclient_headers INTERFACE)
set_target_properties(wexaclient_headers PROPERTIES EXPORT_NAME headers)
target_include_directories(wexaclient_headers INTERFACE
  $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

install(TARGETS wexaclient wexaclient_headers EXPORT WexaClientTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${CMAKE_SOURCE_DIR}/include/wexaclient/host.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/wexaclient)
install(EXPORT WexaClientTargets NAMESPACE WexaClient::
  FILE WexaClientTargets.cmake DESTINATION ${WEXA_INSTALL_CMAKEDIR})

configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/WexaClientConfig.cmake.in
  ${CMAKE_BINARY_DIR}/package/WexaClientConfig.cmake
  INSTALL_DESTINATION ${WEXA_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/WexaClientConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/WexaClientConfig.cmake
              ${CMAKE_BINARY_DIR}/package/WexaClientConfigVersion.cmake
  DESTINATION ${WEXA_INSTALL_CMAKEDIR})

# The pkg-config file finds its prefix from where it lies, so that an
# installation can be moved (and installed with --prefix).
file(RELATIVE_PATH WEXA_PC_TO_PREFIX /root/${WEXA_INSTALL_PKGCONFIGDIR} /root)
configure_file(${CMAKE_SOURCE_DIR}/cmake/wexaclient.pc.in ${CMAKE_BINARY_DIR}/package/wexaclient.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/package/wexaclient.pc DESTINATION ${WEXA_INSTALL_PKGCONFIGDIR})

# The tools. wexa-host finds the plug-in in the library folder beside its
# own bin/ folder, in the build tree and in an installed prefix alike.
foreach(tool wexa-host wexa-store)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
if(TARGET wexa-host)
  file(RELATIVE_PATH WEXA_BIN_TO_LIBDIR /root/${CMAKE_INSTALL_BINDIR} /root/${CMAKE_INSTALL_LIBDIR})
  target_compile_definitions(wexa-host PRIVATE
    WEXA_PLUGIN_FILE_NAME="$<TARGET_SONAME_FILE_NAME:wexaclient>"
    WEXA_INSTALLED_LIBDIR="${WEXA_BIN_TO_LIBDIR}")
endif()
