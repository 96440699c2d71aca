# tarnwick_embed_assets(TARGET name FUNCTION cxx_name [BASE_DIR dir] FILES file...)
#
# Builds a static library `name` that defines `shell::AssetTable cxx_name()` (a namespace-qualified
# name is allowed) holding FILES Brotli-compressed under the keys "/<path below BASE_DIR>", with the
# SHA-256 of every ".js" file. Include "<name>.hpp" to declare the function. BASE_DIR defaults to the
# calling directory.
function(tarnwick_embed_assets)
  cmake_parse_arguments(ARG "" "TARGET;FUNCTION;BASE_DIR" "FILES" ${ARGN})
  if(NOT ARG_TARGET OR NOT ARG_FUNCTION OR NOT ARG_FILES)
    message(FATAL_ERROR "tarnwick_embed_assets needs TARGET, FUNCTION and FILES")
  endif()
  if(NOT ARG_BASE_DIR)
    set(ARG_BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  set(files "")
  foreach(f IN LISTS ARG_FILES)
    if(NOT IS_ABSOLUTE ${f})
      set(f ${ARG_BASE_DIR}/${f})
    endif()
    list(APPEND files ${f})
  endforeach()
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/${ARG_TARGET}_generated)
  set(out_cpp ${out_dir}/${ARG_TARGET}.cpp)
  set(out_hpp ${out_dir}/${ARG_TARGET}.hpp)
  add_custom_command(
    OUTPUT ${out_cpp} ${out_hpp}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
    COMMAND tarnwick_embed_assets_tool ${out_cpp} ${out_hpp} ${ARG_FUNCTION} ${ARG_BASE_DIR} ${files}
    DEPENDS tarnwick_embed_assets_tool ${files}
    COMMENT "Embedding assets into ${ARG_TARGET}"
    VERBATIM)
  add_library(${ARG_TARGET} STATIC ${out_cpp})
  target_include_directories(${ARG_TARGET} PUBLIC ${out_dir})
  target_link_libraries(${ARG_TARGET} PUBLIC tarnwick_shell_core)
endfunction()
