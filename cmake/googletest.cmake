# GoogleTest from the system's source tree (/usr/src/googletest), built with
# whatever toolchain this build uses (native or MinGW). Our warning flags are
# not applied to it.
if(NOT TARGET gtest)
  set(QUORVEX_GOOGLETEST_DIR /usr/src/googletest CACHE PATH "GoogleTest source tree")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  get_directory_property(_quorvex_saved_options COMPILE_OPTIONS)
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "${QUORVEX_SANITIZE_OPTIONS}")
  add_subdirectory(${QUORVEX_GOOGLETEST_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "${_quorvex_saved_options}")
endif()
