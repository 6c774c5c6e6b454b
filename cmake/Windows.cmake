# The Windows build: wexaclient.dll, wexa-host.exe, the test programs that
# do not depend on POSIX and the C example host, cross-built with mingw-w64
# against the static libraries of scripts/windows-deps (their folders in
# CMAKE_PREFIX_PATH). scripts/build-windows configures it.
#
# Everything links libgcc, libstdc++ and winpthreads statically: the
# programs and the plug-in need only the system's own DLLs.

option(WEXA_XML_MSXML "The XML facade on MSXML 3.0 (else on pugixml)" ON)

set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
set(CMAKE_SHARED_LIBRARY_PREFIX "")
add_link_options(-static -static-libgcc -static-libstdc++)
# Windows 7 and later: the known-folder functions and condition variables.
add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601 UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN)

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(pugixml CONFIG REQUIRED)
find_package(jsoncpp CONFIG REQUIRED)
find_path(CRYPTOPP_INCLUDE_DIR cryptopp/aes.h REQUIRED)
find_library(CRYPTOPP_LIBRARY NAMES cryptopp REQUIRED)
add_library(cryptopp_dep INTERFACE)
target_include_directories(cryptopp_dep SYSTEM INTERFACE ${CRYPTOPP_INCLUDE_DIR})
target_link_libraries(cryptopp_dep INTERFACE ${CRYPTOPP_LIBRARY})

enable_language(RC)
include(${CMAKE_SOURCE_DIR}/cmake/Version.cmake)

# The core with the Windows layer in place of the POSIX one.
file(GLOB_RECURSE WEXA_CORE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*.cc)
list(FILTER WEXA_CORE_SOURCES EXCLUDE REGEX ".*/src/host/exports\\.cc$")
list(FILTER WEXA_CORE_SOURCES EXCLUDE REGEX ".*/src/platform/(clock|error_text|event|thread|folders|guid)\\.cc$")
list(FILTER WEXA_CORE_SOURCES EXCLUDE REGEX ".*/src/(utils/file_utils|store/store_files|store/file_system_type)\\.cc$")
if(WEXA_XML_MSXML)
  list(FILTER WEXA_CORE_SOURCES EXCLUDE REGEX ".*/src/utils/xml_backend_pugixml\\.cc$")
else()
  list(FILTER WEXA_CORE_SOURCES EXCLUDE REGEX ".*/src/utils/xml_backend_msxml\\.cc$")
endif()
add_library(wexa_core STATIC ${WEXA_CORE_SOURCES})
target_include_directories(wexa_core PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/include)
target_compile_definitions(wexa_core PUBLIC
  WEXA_DEFAULT_SERVER_BASE_URL="${WEXA_DEFAULT_SERVER_BASE_URL}")
target_link_libraries(wexa_core PUBLIC wexa_version Threads::Threads SQLite::SQLite3 JsonCpp::JsonCpp cryptopp_dep
  ole32 oleaut32 shell32 uuid advapi32)
if(NOT WEXA_XML_MSXML)
  target_link_libraries(wexa_core PUBLIC pugixml::pugixml)
endif()

# The plug-in: exactly the three entry points of exports.def, with the C
# calling convention.
add_library(wexaclient SHARED ${CMAKE_SOURCE_DIR}/src/host/exports.cc ${CMAKE_SOURCE_DIR}/src/host/exports.def)
target_compile_definitions(wexaclient PRIVATE WEXACLIENT_BUILDING_PLUGIN=1)
target_link_libraries(wexaclient PRIVATE wexa_core)
target_link_options(wexaclient PRIVATE -Wl,--no-undefined -Wl,--enable-stdcall-fixup)
set_target_properties(wexaclient PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
wexa_add_version_resource(wexaclient "WexaClient notification engine plug-in")

# The host simulator and wexa-host.exe.
add_library(wexa_host_text STATIC ${CMAKE_SOURCE_DIR}/tools/hostsim/text.cc)
target_include_directories(wexa_host_text PUBLIC ${CMAKE_SOURCE_DIR}/tools)
file(GLOB HOSTSIM_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/hostsim/*.cc)
list(FILTER HOSTSIM_SOURCES EXCLUDE REGEX ".*/tools/hostsim/text\\.cc$")
add_library(hostsim STATIC ${HOSTSIM_SOURCES})
target_include_directories(hostsim PUBLIC ${CMAKE_SOURCE_DIR}/tools ${CMAKE_SOURCE_DIR}/include)
target_link_libraries(hostsim PUBLIC wexa_host_text pugixml::pugixml Threads::Threads)
target_compile_definitions(hostsim PUBLIC WEXA_PLUGIN_PATH="wexaclient.dll")
add_dependencies(hostsim wexaclient)
file(GLOB WEXA_HOST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/wexa-host/*.cc)
add_executable(wexa-host ${WEXA_HOST_SOURCES})
target_link_libraries(wexa-host PRIVATE hostsim wexa_version)
wexa_add_version_resource(wexa-host "WexaClient host simulator")

# The C example host.
add_executable(minimal_host ${CMAKE_SOURCE_DIR}/examples/minimal_host.c)
target_include_directories(minimal_host PRIVATE ${CMAKE_SOURCE_DIR}/include)
add_dependencies(minimal_host wexaclient)
wexa_add_version_resource(minimal_host "WexaClient example host")

if(WEXA_BUILD_TESTS)
  include(${CMAKE_SOURCE_DIR}/cmake/WindowsTests.cmake)
endif()
