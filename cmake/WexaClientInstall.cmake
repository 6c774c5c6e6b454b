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
install(FILES ${CMAKE_SOURCE_DIR}/include/wexaclient/host.h ${CMAKE_BINARY_DIR}/generated/wexaclient/version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/wexaclient)
# The licence, the third-party notices and the changes of each release.
install(FILES ${CMAKE_SOURCE_DIR}/LICENSE ${CMAKE_SOURCE_DIR}/NOTICE ${CMAKE_SOURCE_DIR}/CHANGELOG.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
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

# The pkg-config file names the prefix of the installation as a plain
# normalised path, written at install time so that --prefix is honoured;
# the other paths are below ${prefix}, so that pkg-config --define-prefix
# follows a tree moved afterwards.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(WEXA_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  set(WEXA_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(WEXA_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(WEXA_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
install(CODE "
  set(PROJECT_VERSION ${PROJECT_VERSION})
  set(PROJECT_VERSION_MAJOR ${PROJECT_VERSION_MAJOR})
  set(WEXA_PC_LIBDIR \"\\${WEXA_PC_LIBDIR}\")
  set(WEXA_PC_INCLUDEDIR \"\\${WEXA_PC_INCLUDEDIR}\")
  cmake_path(SET WEXA_PC_PREFIX NORMALIZE \"\${CMAKE_INSTALL_PREFIX}\")
  string(REGEX REPLACE \"(.)/+$\" \"\\\\1\" WEXA_PC_PREFIX \"\${WEXA_PC_PREFIX}\")
  configure_file(\"${CMAKE_SOURCE_DIR}/cmake/wexaclient.pc.in\" \"${CMAKE_BINARY_DIR}/package/wexaclient.pc\" @ONLY)
")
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

# Man pages and bash completion of the tools. wexa_add_man_page(<tool>)
# turns docs/man/<tool>.1.scd (scdoc source) into <tool>.1 in the build
# folder's man/ and installs it under share/man/man1; when
# tools/completion/<tool>.bash exists, it is installed as
# share/bash-completion/completions/<tool>, the name bash-completion loads
# it by. Without scdoc (scripts/setup installs it) the pages are left out
# and the configure step says so; the completion is installed all the same.
find_program(WEXA_SCDOC scdoc)
if(NOT WEXA_SCDOC)
  message(WARNING "scdoc not found: the man pages are not built (scripts/setup installs it)")
endif()
add_custom_target(wexa_man_pages ALL)
function(wexa_add_man_page tool)
  set(source ${CMAKE_SOURCE_DIR}/docs/man/${tool}.1.scd)
  if(WEXA_SCDOC AND EXISTS ${source})
    set(page ${CMAKE_BINARY_DIR}/man/${tool}.1)
    add_custom_command(OUTPUT ${page}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND sh -c "\"$0\" < \"$1\" > \"$2\"" ${WEXA_SCDOC} ${source} ${page}
      DEPENDS ${source}
      COMMENT "Man page ${tool}.1"
      VERBATIM)
    add_custom_target(wexa_man_${tool} DEPENDS ${page})
    add_dependencies(wexa_man_pages wexa_man_${tool})
    install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
  set(completion ${CMAKE_SOURCE_DIR}/tools/completion/${tool}.bash)
  if(EXISTS ${completion})
    install(FILES ${completion} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME ${tool})
  endif()
endfunction()

foreach(tool wexa-host wexa-store)
  if(TARGET ${tool})
    wexa_add_man_page(${tool})
  endif()
endforeach()
