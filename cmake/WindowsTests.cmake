# The test programs of the Windows build: one per test folder, as on Linux,
# without the tests that depend on POSIX (fork, signals, file modes and
# owners, set-user-id, the POSIX file layer of SQLite) or on Linux-only
# tools. docs/windows.md lists what is left out and why. They run under Wine
# (scripts/wine-tests), each test in a process of its own.
enable_testing()
find_package(GTest CONFIG REQUIRED)

set(WEXA_WINDOWS_TEST_FOLDERS applet crypt engine host notifications platform requests state store utils)
set(WEXA_WINDOWS_LEFT_OUT
  # fork, waitpid, signals or set-user-id
  host/exports_test.cc host/unload_test.cc utils/file_utils_test.cc
  # POSIX owners and modes of the store's files (chown, lstat)
  engine/store_ownership_e2e_test.cc store/store_files_test.cc
  # the POSIX layer: file modes and owners, the POSIX folders and events
  store/ne_local_data_manager_test.cc platform/platform_test.cc
  # SQLite's POSIX file layer under a fault-injecting layer
  store/write_outcome_test.cc store/sqlite_db_wrapper_test.cc store/ne_store_recovery_test.cc
  # statfs's file-system types, POSIX modes of the log's files, the fault-injecting layer
  store/journal_mode_test.cc
  # runs wexa-host.exe through a POSIX shell (the Wine pass runs the scenario itself)
  host/scenario_test.cc)

file(GLOB TEST_SUPPORT_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cc)
# The fault-injecting SQLite layer and the folders made reachable for
# another account serve only tests left out here.
list(FILTER TEST_SUPPORT_SOURCES EXCLUDE REGEX ".*/tests/support/(fault_vfs|reachable_folder)\\.cc$")
add_library(wexa_test_support STATIC ${TEST_SUPPORT_SOURCES})
target_include_directories(wexa_test_support PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_compile_options(wexa_test_support PUBLIC -include ${CMAKE_SOURCE_DIR}/tests/support/windows_compat.h)
target_link_libraries(wexa_test_support PUBLIC wexa_core hostsim GTest::gtest)
if(WEXA_XML_MSXML)
  # The facade's tests check MSXML's answers where the two backends differ.
  target_compile_definitions(wexa_test_support PUBLIC WEXA_XML_MSXML=1)
endif()

foreach(name ${WEXA_WINDOWS_TEST_FOLDERS})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${name}/*_test.cc)
  foreach(left ${WEXA_WINDOWS_LEFT_OUT})
    list(REMOVE_ITEM sources ${CMAKE_SOURCE_DIR}/tests/${left})
  endforeach()
  if(sources)
    add_executable(test_${name} ${sources})
    target_link_libraries(test_${name} PRIVATE wexa_test_support)
    target_compile_definitions(test_${name} PRIVATE WEXA_SOURCE_DIR_DEFAULT="${CMAKE_SOURCE_DIR}")
    add_dependencies(test_${name} wexa-host)
  endif()
endforeach()

# Reads the version resource of a file; the release's tests check with it
# what wexa_add_version_resource wrote (scripts/package-windows).
add_executable(version_info ${CMAKE_SOURCE_DIR}/tests/windows/version_info.c)
target_link_libraries(version_info PRIVATE version)
