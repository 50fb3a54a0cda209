# Run by CPack over the staged tree of each package, after the install rules and before the
# tree is packed (CPACK_PRE_BUILD_SCRIPTS).
#   Debian: the programs, already stripped of their symbols, also lose the sections that only
#   name the compiler (as Debian's own packages are stripped); the manual pages gzipped, as
#   Debian installs them; the package's copyright file and changelog added under
#   /usr/share/doc/<package>.
#   Windows zip: the programs moved up from bin\ to the top of the folder, beside the README,
#   the licence and the text pages; the roff sources of the pages left out.

# Compresses a file in place as Debian wants it: the best compression, no name or time stamp.
function(GzipInPlace file)
  execute_process(COMMAND gzip -9nf ${file} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${file}")
  endif()
endfunction()

set(programs plseek charload plhost)
set(root ${CPACK_TEMPORARY_DIRECTORY})

if(CPACK_GENERATOR STREQUAL "DEB")
  set(usr ${root}${CPACK_PACKAGING_INSTALL_PREFIX})
  foreach(program IN LISTS programs)
    execute_process(COMMAND ${CPACK_PLSEEK_STRIP} --remove-section=.comment --remove-section=.note
                            ${usr}/bin/${program} RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "${CPACK_PLSEEK_STRIP} failed on ${program}")
    endif()
    set(page ${usr}/share/man/man1/${program}.1)
    if(NOT EXISTS ${page})
      message(FATAL_ERROR "the manual page ${program}.1 was not installed")
    endif()
    GzipInPlace(${page})
  endforeach()
  set(doc ${usr}/share/doc/${CPACK_PACKAGE_NAME})
  file(MAKE_DIRECTORY ${doc})
  file(COPY ${CPACK_PLSEEK_FILES}/copyright ${CPACK_PLSEEK_FILES}/changelog DESTINATION ${doc}
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  GzipInPlace(${doc}/changelog)
elseif(CPACK_GENERATOR STREQUAL "ZIP")
  file(GLOB installed ${root}/bin/*)
  foreach(file IN LISTS installed)
    get_filename_component(name ${file} NAME)
    file(RENAME ${file} ${root}/${name})
  endforeach()
  foreach(program IN LISTS programs)
    if(NOT EXISTS ${root}/${program}.exe)
      message(FATAL_ERROR "${program}.exe was not installed")
    endif()
    file(REMOVE ${root}/share/man/man1/${program}.1)
  endforeach()
  # What the moves and removals left empty goes too.
  foreach(dir bin share/man/man1 share/man share)
    file(GLOB left ${root}/${dir}/*)
    if(IS_DIRECTORY ${root}/${dir} AND NOT left)
      file(REMOVE_RECURSE ${root}/${dir})
    endif()
  endforeach()
endif()
