# What scripts/check_layers.py reads besides CMake's codemodel: for every
# program (tests included) and every library of the build, the libraries
# that the library's link interface names when that program links it. The
# codemodel evaluates a library's links for the library itself only, and a
# link that depends on the program (a generator expression that reads the
# program's properties) would otherwise go unseen. One line per pair:
# "program<TAB>library<TAB>linked;linked;...". The file is written when the
# build is generated.
function(zm_layers_collect dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    zm_layers_collect(${subdir} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(zm_layers_write_links)
  zm_layers_collect(${CMAKE_SOURCE_DIR} targets)
  set(programs "")
  set(libraries "")
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE" OR type STREQUAL "SHARED_LIBRARY" OR type STREQUAL "MODULE_LIBRARY")
      list(APPEND programs ${target})
    endif()
    if(type MATCHES "_LIBRARY$")
      list(APPEND libraries ${target})
    endif()
  endforeach()
  set(content "")
  foreach(program IN LISTS programs)
    foreach(library IN LISTS libraries)
      string(APPEND content
        "${program}\t${library}\t$<TARGET_GENEX_EVAL:${program},$<TARGET_PROPERTY:${library},INTERFACE_LINK_LIBRARIES>>\n")
    endforeach()
  endforeach()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/layers/program-links.txt CONTENT "${content}")
endfunction()
