# The gateway's libraries in the Windows build. scripts/windows-deps fetches
# their sources from Debian's source packages and cross-builds them into a
# cache outside the clone, the first time and for each new source version;
# with the cache filled it only checks it. Then this defines imported targets
# under the names the Linux build gets from CMake's find modules and the
# libraries' own CMake packages:
#   OpenSSL::SSL, OpenSSL::Crypto    static libssl, libcrypto
#   libmodbus::libmodbus             static libmodbus (include <modbus/modbus.h>)
#   libmosquitto::libmosquitto       static libmosquitto (client only, no threads)
#   SQLite::SQLite3                  static SQLite
#   httplib::httplib                 cpp-httplib, header only, with OpenSSL
#   tomlplusplus::tomlplusplus       toml++, header only (Debian's headers)
#   nlohmann_json::nlohmann_json     nlohmann-json (Debian's headers)
# QUORVEX_WINDOWS_DEPS_FOUND tells whether the compiled ones are there. Where
# their sources cannot be had (no apt-get, no Debian mirror in reach) the
# build goes on without them, with a warning.
option(QUORVEX_WINDOWS_DEPS "Build the gateway's libraries for Windows (scripts/windows-deps)" ON)
set(QUORVEX_WINDOWS_DEPS_DIR "" CACHE PATH
    "Cache of the gateway's Windows libraries (default: QUORVEX_WINDOWS_DEPS_DIR of the environment, else ~/.cache/quorvex-windows-deps)")
set(QUORVEX_WINDOWS_DEPS_FOUND FALSE)
if(NOT QUORVEX_WINDOWS_DEPS)
  return()
endif()

set(_qvx_deps_script ${CMAKE_SOURCE_DIR}/scripts/windows-deps)
set(_qvx_deps_file ${CMAKE_BINARY_DIR}/windows-deps.cmake)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_qvx_deps_script})
set(_qvx_deps_env "")
if(QUORVEX_WINDOWS_DEPS_DIR)
  set(_qvx_deps_env QUORVEX_WINDOWS_DEPS_DIR=${QUORVEX_WINDOWS_DEPS_DIR})
endif()
message(STATUS "The gateway's Windows libraries: scripts/windows-deps (the first time it "
               "fetches and builds them: one to two minutes)")
file(REMOVE ${_qvx_deps_file})
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env ${_qvx_deps_env} ${_qvx_deps_script} --cmake ${_qvx_deps_file}
  RESULT_VARIABLE _qvx_deps_rc)
if(NOT _qvx_deps_rc EQUAL 0 OR NOT EXISTS ${_qvx_deps_file})
  if(_qvx_deps_rc EQUAL 2)
    set(_qvx_deps_why "their sources or the tools to build them cannot be had here")
  else()
    set(_qvx_deps_why "building them failed")
  endif()
  message(WARNING "The gateway's Windows libraries are not available: ${_qvx_deps_why} (see "
                  "the lines above; scripts/test installs what they need). The Windows build "
                  "goes on without them.")
  return()
endif()
include(${_qvx_deps_file})

function(_qvx_static_library target file include)
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${file}
                                             INTERFACE_INCLUDE_DIRECTORIES ${include}
                                             INTERFACE_LINK_LIBRARIES "${ARGN}")
endfunction()

set(_qvx_ssl ${QUORVEX_WINDOWS_DEPS_OPENSSL_DIR})
# The system libraries of OpenSSL's static build (its libcrypto.pc).
_qvx_static_library(OpenSSL::Crypto ${_qvx_ssl}/lib/libcrypto.a ${_qvx_ssl}/include
                    ws2_32 gdi32 crypt32)
_qvx_static_library(OpenSSL::SSL ${_qvx_ssl}/lib/libssl.a ${_qvx_ssl}/include OpenSSL::Crypto)

set(_qvx_modbus ${QUORVEX_WINDOWS_DEPS_LIBMODBUS_DIR})
_qvx_static_library(libmodbus::libmodbus ${_qvx_modbus}/lib/libmodbus.a ${_qvx_modbus}/include
                    ws2_32)

set(_qvx_mosq ${QUORVEX_WINDOWS_DEPS_MOSQUITTO_DIR})
_qvx_static_library(libmosquitto::libmosquitto ${_qvx_mosq}/lib/libmosquitto_static.a
                    ${_qvx_mosq}/include OpenSSL::SSL ws2_32)
# mosquitto.h declares its functions imported from a DLL unless told otherwise.
set_property(TARGET libmosquitto::libmosquitto PROPERTY INTERFACE_COMPILE_DEFINITIONS
             LIBMOSQUITTO_STATIC)

set(_qvx_sqlite ${QUORVEX_WINDOWS_DEPS_SQLITE3_DIR})
_qvx_static_library(SQLite::SQLite3 ${_qvx_sqlite}/lib/libsqlite3.a ${_qvx_sqlite}/include)

add_library(httplib::httplib INTERFACE IMPORTED GLOBAL)
set_target_properties(httplib::httplib PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${QUORVEX_WINDOWS_DEPS_CPP_HTTPLIB_DIR}/include
  INTERFACE_COMPILE_DEFINITIONS CPPHTTPLIB_OPENSSL_SUPPORT
  INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;ws2_32;crypt32")
set(QUORVEX_WINDOWS_DEPS_FOUND TRUE)

# The header-only libraries from Debian's packages on the build machine.
include(${CMAKE_SOURCE_DIR}/cmake/host_headers.cmake)
quorvex_host_headers(_qvx_toml toml++)
if(_qvx_toml)
  add_library(tomlplusplus::tomlplusplus INTERFACE IMPORTED GLOBAL)
  # Debian's package also holds a compiled library: here the headers are the library.
  set_target_properties(tomlplusplus::tomlplusplus PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${_qvx_toml} INTERFACE_COMPILE_DEFINITIONS TOML_HEADER_ONLY=1)
else()
  message(WARNING "/usr/include/toml++ is missing (libtomlplusplus-dev): no tomlplusplus::tomlplusplus")
endif()
quorvex_host_headers(_qvx_json nlohmann)
if(_qvx_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${_qvx_json})
else()
  message(WARNING "/usr/include/nlohmann is missing (nlohmann-json3-dev): no nlohmann_json::nlohmann_json")
endif()
