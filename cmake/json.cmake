# Target quorvex_json: nlohmann-json (Debian nlohmann-json3-dev), header only.
# Natively through its CMake package. A cross build must not search the
# build machine's /usr/include (its C library would shadow MinGW's), so it
# gets an include folder of its own that holds only a link to the nlohmann
# headers.
if(TARGET quorvex_json)
  return()
endif()
add_library(quorvex_json INTERFACE)
if(CMAKE_CROSSCOMPILING)
  find_path(QUORVEX_NLOHMANN_INCLUDE nlohmann/json.hpp PATHS /usr/include NO_DEFAULT_PATH
            NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  set(_quorvex_json_dir ${CMAKE_BINARY_DIR}/include-nlohmann)
  file(MAKE_DIRECTORY ${_quorvex_json_dir})
  file(CREATE_LINK ${QUORVEX_NLOHMANN_INCLUDE}/nlohmann ${_quorvex_json_dir}/nlohmann SYMBOLIC)
  target_include_directories(quorvex_json SYSTEM INTERFACE ${_quorvex_json_dir})
else()
  find_package(nlohmann_json 3 REQUIRED)
  target_link_libraries(quorvex_json INTERFACE nlohmann_json::nlohmann_json)
endif()
