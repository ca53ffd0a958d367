# quorvex_add_test_cases(target prefix): registers every GoogleTest case of
# target with CTest as a test of its own, named "prefix:Suite.Case" and
# labelled prefix, so that ctest -j runs the cases side by side and
# ctest --timeout limits each one. The cases are listed when ctest runs (the
# program is not run at build time; a cross-built one is listed under Wine).
#
# Each case runs through scripts/in-private-net, in a network namespace of
# its own holding only loopback: cases that broadcast searches and bind the
# same addresses and ports cannot see each other, and nothing leaves the
# machine. Windows programs run under Wine there, each with a wineserver and
# a WINEPREFIX of its own (copies of one template kept in <build>/wine).
include(GoogleTest)

function(quorvex_add_test_cases target prefix)
  set(launcher ${CMAKE_SOURCE_DIR}/scripts/in-private-net)
  if(WIN32)
    list(APPEND launcher --wine ${CMAKE_BINARY_DIR}/wine)
  endif()
  set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR ${launcher})
  gtest_discover_tests(${target}
    TEST_PREFIX "${prefix}:"
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 900
    PROPERTIES LABELS ${prefix})
endfunction()
