# quorvex_host_headers(<var> <name>): for a header-only library of the build
# machine (Debian's -dev packages) in a cross build. The cross compiler must
# not search /usr/include (glibc's headers would shadow MinGW's), so the
# library gets an include directory of the build's own holding only a link to
# /usr/include/<name> (a header's folder or a single header). Sets <var> to
# that directory, or to "" when /usr/include/<name> is missing.
function(quorvex_host_headers var name)
  set(${var} "" PARENT_SCOPE)
  if(NOT EXISTS /usr/include/${name})
    return()
  endif()
  string(MAKE_C_IDENTIFIER "${name}" id)
  set(dir ${CMAKE_BINARY_DIR}/host-include/${id})
  if(NOT EXISTS ${dir}/${name})
    file(MAKE_DIRECTORY ${dir})
    file(CREATE_LINK /usr/include/${name} ${dir}/${name} SYMBOLIC)
  endif()
  set(${var} ${dir} PARENT_SCOPE)
endfunction()
