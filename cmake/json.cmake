# Target quorvex_json: nlohmann-json (Debian nlohmann-json3-dev), header only.
# Natively through its CMake package; a cross build takes Debian's headers
# through an include folder of its own (cmake/host_headers.cmake).
if(TARGET quorvex_json)
  return()
endif()
add_library(quorvex_json INTERFACE)
if(CMAKE_CROSSCOMPILING)
  include(${CMAKE_SOURCE_DIR}/cmake/host_headers.cmake)
  quorvex_host_headers(_quorvex_json_dir nlohmann)
  if(NOT _quorvex_json_dir)
    message(FATAL_ERROR "/usr/include/nlohmann is missing: install nlohmann-json3-dev")
  endif()
  target_include_directories(quorvex_json SYSTEM INTERFACE ${_quorvex_json_dir})
else()
  find_package(nlohmann_json 3 REQUIRED)
  target_link_libraries(quorvex_json INTERFACE nlohmann_json::nlohmann_json)
endif()
