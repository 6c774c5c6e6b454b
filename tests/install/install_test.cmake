# Installs the build into a temporary prefix and builds and runs a small C
# host against the installed package, once found with find_package and once
# with pkg-config; then runs the installed tools. Removes the prefix at the
# end. Run by ctest: cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DLIBDIR=...
#   -DC_COMPILER=... -DGENERATOR=... -DVERSION=... -P install_test.cmake
string(RANDOM LENGTH 8 suffix)
set(work "$ENV{TMPDIR}")
if(NOT work)
  set(work /tmp)
endif()
set(work "${work}/wexa-install-${suffix}")
set(prefix "${work}/prefix")

macro(fail what)
  file(REMOVE_RECURSE "${work}")
  message(FATAL_ERROR "${what}")
endmacro()

# Runs a command; fails the test unless it exits 0. Its output goes to `out`.
macro(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    fail("${ARGN}\nexited ${rc}\n${out}\n${err}")
  endif()
endmacro()

macro(expect_in text needle)
  string(FIND "${text}" "${needle}" at)
  if(at EQUAL -1)
    fail("expected \"${needle}\" in:\n${text}")
  endif()
endmacro()

run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")

# Every file docs/installation.md lists.
set(installed ${LIBDIR}/libwexaclient.so.1 ${LIBDIR}/libwexaclient.so include/wexaclient/host.h include/wexaclient/version.h
    share/doc/WexaClient/LICENSE share/doc/WexaClient/NOTICE share/doc/WexaClient/CHANGELOG.md bin/wexa-host
    bin/wexa-store ${LIBDIR}/cmake/WexaClient/WexaClientConfig.cmake
    ${LIBDIR}/cmake/WexaClient/WexaClientConfigVersion.cmake ${LIBDIR}/pkgconfig/wexaclient.pc
    bin/wexa-dbus-host lib/systemd/user/wexa-dbus-host.service share/dbus-1/services/org.wexaclient.Engine1.service
    share/doc/WexaClient/dbus-host.md share/doc/WexaClient/dbus-host.conf.example
    share/bash-completion/completions/wexa-host share/bash-completion/completions/wexa-store
    share/bash-completion/completions/wexa-dbus-host bin/wexa-history
    share/bash-completion/completions/wexa-history)
if(MAN_PAGES)
  list(APPEND installed share/man/man1/wexa-host.1 share/man/man1/wexa-store.1 share/man/man1/wexa-dbus-host.1
       share/man/man1/wexa-history.1)
endif()
foreach(f ${installed})
  if(NOT EXISTS "${prefix}/${f}")
    fail("not installed: ${f}")
  endif()
endforeach()
# The unit and the service file name the program of this prefix.
file(READ "${prefix}/lib/systemd/user/wexa-dbus-host.service" unit)
expect_in("${unit}" "ExecStart=${prefix}/bin/wexa-dbus-host ")
file(READ "${prefix}/share/dbus-1/services/org.wexaclient.Engine1.service" service)
expect_in("${service}" "Exec=${prefix}/bin/wexa-dbus-host\n")
if(MAN_PAGES)
  # A roff page made from the scdoc source.
  file(READ "${prefix}/share/man/man1/wexa-store.1" page)
  expect_in("${page}" ".TH \"wexa-store\" \"1\"")
  expect_in("${page}" "wexa-store - a read-only look into a user")
endif()
run(readelf -d "${prefix}/${LIBDIR}/libwexaclient.so")
expect_in("${out}" "Library soname: [libwexaclient.so.1]")

# The host's build finds the package.
run(${CMAKE_COMMAND} -S "${SOURCE_DIR}/tests/install/consumer" -B "${work}/consumer" -G "${GENERATOR}"
    -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_PREFIX_PATH=${prefix})
run(${CMAKE_COMMAND} --build "${work}/consumer")
foreach(host linked_host loading_host)
  run("${work}/consumer/${host}")
  expect_in("${out}" "built against ${VERSION} (${VERSION})\ninitialize 0\ncanQuit <response><canQuit>1</canQuit></response>\nShuttingDown Success\nfinalize 0\n")
endforeach()
run(readelf -d "${work}/consumer/linked_host")
expect_in("${out}" "Shared library: [libwexaclient.so.1]")

# The same host through pkg-config.
set(ENV{PKG_CONFIG_PATH} "${prefix}/${LIBDIR}/pkgconfig")
run(pkg-config --cflags --libs wexaclient)
separate_arguments(flags UNIX_COMMAND "${out}")
run(pkg-config --variable=libdir wexaclient)
string(STRIP "${out}" libdir)
run(${C_COMPILER} -std=c11 -Wall -Wextra -Werror "${SOURCE_DIR}/tests/install/host.c" ${flags}
    -Wl,-rpath,${libdir} -o "${work}/pkg_config_host")
run("${work}/pkg_config_host")
expect_in("${out}" "built against ${VERSION} (${VERSION})\n")
expect_in("${out}" "canQuit <response><canQuit>1</canQuit></response>\nShuttingDown Success\n")
run(pkg-config --modversion wexaclient)
expect_in("${out}" "${VERSION}\n")
file(READ "${prefix}/${LIBDIR}/pkgconfig/wexaclient.pc" pc)
expect_in("${pc}" "\nLicense: Apache-2.0\n")
run(pkg-config --variable=plugin wexaclient)
string(STRIP "${out}" plugin)
if(NOT EXISTS "${plugin}")
  fail("pkg-config names a plug-in that is not there: ${plugin}")
endif()
# Plain paths: the prefix of the installation, nothing to normalise.
expect_in("${plugin}" "${prefix}/${LIBDIR}/libwexaclient.so.1")
run(pkg-config --cflags --libs --variable=libdir wexaclient)
if(out MATCHES "/\\.\\./|//")
  fail("pkg-config gives paths that are not normalised: ${out}")
endif()

# The recipe of docs/installation.md: examples/minimal_host.c built with
# the header alone, loading the plug-in that pkg-config names.
run(pkg-config --cflags wexaclient)
separate_arguments(cflags UNIX_COMMAND "${out}")
run(${C_COMPILER} -std=c11 -Wall -Wextra -Werror ${cflags} "${SOURCE_DIR}/examples/minimal_host.c" -ldl -pthread
    -o "${work}/minimal_host")
set(ENV{XDG_DATA_HOME} "${work}/minimal-data")
run("${work}/minimal_host" "${plugin}")
unset(ENV{XDG_DATA_HOME})
expect_in("${out}" "signed in\n")
expect_in("${out}" "fetched the posted notification: Hello from C\nSignOutComplete Success\nsigned out\nShuttingDown Success\nfinalize 0\n")

# The installed tools: wexa-host loads the installed plug-in.
run("${prefix}/bin/wexa-host" --data-dir "${work}/data" "${SOURCE_DIR}/examples/quickstart.scn")
expect_in("${out}" "plug-in ${prefix}/${LIBDIR}/libwexaclient.so.1\n")
run("${prefix}/bin/wexa-store" --db "${work}/data/Zendrel/VOSK/DUVData.db" info)
expect_in("${out}" "schema version  8")

file(REMOVE_RECURSE "${work}")
