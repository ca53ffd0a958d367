# Installation: the header, the library, the programs, a CMake package
# (find_package(Quorvex) -> Quorvex::quorvex) and a pkg-config file.
#
# Linux:   include/Quorvex.h, Quorvex.hpp (the C++ interface) and
#          QuorvexMessages.h (English texts of the codes), share/quorvex/dotnet/
#          (Quorvex.cs and QuorvexMessages.cs), lib/libquorvex.so.1.28.0 with
#          libquorvex.so.1 and libquorvex.so, lib/cmake/Quorvex/, lib/pkgconfig/quorvex.pc,
#          bin/quorvex, bin/quorvex-sim.
# Windows: bin/Quorvex.dll and the programs, lib/Quorvex.lib,
#          include/ (the headers and Quorvex.def), lib/cmake/Quorvex/.
#
# Components: Runtime (shared library and programs) and Development (the rest).

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QUORVEX_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Quorvex
    CACHE STRING "Where the CMake package files of Quorvex are installed")

install(TARGETS quorvex EXPORT QuorvexTargets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime
                NAMELINK_COMPONENT Development
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# The C header, the header-only C++ interface over it and the English texts
# of the error codes that the C++ interface uses.
install(FILES ${CMAKE_SOURCE_DIR}/include/Quorvex.h ${CMAKE_SOURCE_DIR}/include/Quorvex.hpp
              ${QUORVEX_GENERATED_DIR}/QuorvexMessages.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development)
# The C# binding and its generated table of English texts.
install(FILES ${CMAKE_SOURCE_DIR}/bindings/dotnet/Quorvex.cs ${QUORVEX_GENERATED_DIR}/QuorvexMessages.cs
        DESTINATION ${CMAKE_INSTALL_DATADIR}/quorvex/dotnet COMPONENT Development)
if(WIN32)
  install(FILES ${CMAKE_SOURCE_DIR}/include/Quorvex.def
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development)
endif()

# The programs, when this build has them: the simulated units and the
# command-line tool (whose output name is quorvex).
file(RELATIVE_PATH _quorvex_bin_to_lib
     ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
foreach(_quorvex_program quorvex-sim quorvex_cli quorvex-cli)
  if(TARGET ${_quorvex_program})
    get_target_property(_quorvex_type ${_quorvex_program} TYPE)
    if(_quorvex_type STREQUAL "EXECUTABLE")
      get_target_property(_quorvex_links ${_quorvex_program} LINK_LIBRARIES)
      if(NOT WIN32 AND NOT APPLE AND ("quorvex" IN_LIST _quorvex_links
                                      OR "Quorvex::quorvex" IN_LIST _quorvex_links))
        # A program that links libquorvex.so finds it in the installed tree.
        set_property(TARGET ${_quorvex_program} APPEND PROPERTY
                     INSTALL_RPATH "$ORIGIN/${_quorvex_bin_to_lib}")
      endif()
      install(TARGETS ${_quorvex_program}
              RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)
    endif()
  endif()
endforeach()

# CMake package. The targets file is relocatable; so is the config file.
install(EXPORT QuorvexTargets NAMESPACE Quorvex::
        DESTINATION ${QUORVEX_INSTALL_CMAKEDIR} COMPONENT Development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/QuorvexConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/QuorvexConfig.cmake
                              INSTALL_DESTINATION ${QUORVEX_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/QuorvexConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/QuorvexConfig.cmake
              ${CMAKE_BINARY_DIR}/QuorvexConfigVersion.cmake
        DESTINATION ${QUORVEX_INSTALL_CMAKEDIR} COMPONENT Development)

# pkg-config file. Its prefix is the one given at install time
# (cmake --install --prefix), so it is written by the install step: the
# directories are filled in now, the prefix then.
foreach(_quorvex_dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${_quorvex_dir}}")
    set(QUORVEX_PC_${_quorvex_dir} "${CMAKE_INSTALL_${_quorvex_dir}}")
  else()
    set(QUORVEX_PC_${_quorvex_dir} "\${prefix}/${CMAKE_INSTALL_${_quorvex_dir}}")
  endif()
endforeach()
set(QUORVEX_PC_PREFIX "@QUORVEX_PC_PREFIX@")  # left for the install step
if(WIN32)
  set(QUORVEX_PC_LIBNAME Quorvex)
else()
  set(QUORVEX_PC_LIBNAME quorvex)
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/quorvex.pc.in ${CMAKE_BINARY_DIR}/quorvex.pc.in @ONLY)
install(CODE "
  set(QUORVEX_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${CMAKE_BINARY_DIR}/quorvex.pc.in\" \"${CMAKE_BINARY_DIR}/quorvex.pc\" @ONLY)
" COMPONENT Development)
install(FILES ${CMAKE_BINARY_DIR}/quorvex.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT Development)
