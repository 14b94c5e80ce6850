# nlohmann-json for the MinGW cross build. The build machine's package would add /usr/include
# (the host's C library headers) to the target's include path, so this exposes only the
# header-only library's own directory, through a link in the build tree.
set(_nlohmann_host_dir /usr/include/nlohmann)
if(NOT EXISTS "${_nlohmann_host_dir}/json.hpp")
  set(nlohmann_json_FOUND FALSE)
  set(nlohmann_json_NOT_FOUND_MESSAGE "nlohmann-json3-dev is not installed")
  return()
endif()
if(NOT TARGET nlohmann_json::nlohmann_json)
  set(_nlohmann_include "${CMAKE_BINARY_DIR}/mingw-include")
  file(MAKE_DIRECTORY "${_nlohmann_include}")
  if(NOT EXISTS "${_nlohmann_include}/nlohmann")
    file(CREATE_LINK "${_nlohmann_host_dir}" "${_nlohmann_include}/nlohmann" SYMBOLIC)
  endif()
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
                        INTERFACE_INCLUDE_DIRECTORIES "${_nlohmann_include}")
endif()
