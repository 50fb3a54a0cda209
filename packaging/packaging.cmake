# The packages a user installs, made by `cmake --build <build> --target package`:
#   - on Linux, one Debian package: the three programs in /usr/bin, their manual pages gzipped,
#     the copyright file in Debian's machine-readable format and a changelog;
#   - in the Windows build, one zip: the three .exe files, a README of its own, the licence and
#     the manual pages rendered as plain text for Windows.
# The programs and their pages come from the install rules of their folders; what only a
# package needs is added here, and stage.cmake lays the staged tree out for each package just
# before CPack packs it, so that a plain `cmake --install` stays as it is.

set(CPACK_PACKAGE_NAME plseek)
set(CPACK_PACKAGE_VENDOR "the plseek and charload authors")
# The maintainer, who builds the package: named in its Maintainer field and in the changelog's
# entry. Set with -DPACKAGE_MAINTAINER="Name <address>" when configuring; by default it is taken
# from DEBFULLNAME and DEBEMAIL, as Debian's own tools take it, and is a placeholder without
# them. The upstream contact of the copyright file is the project's own and stays apart.
if(DEFINED ENV{DEBFULLNAME} AND DEFINED ENV{DEBEMAIL})
  set(maintainer_default "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
else()
  set(maintainer_default "plseek maintainers <maintainers@plseek.example>")
endif()
set(PACKAGE_MAINTAINER "${maintainer_default}" CACHE STRING
    "Maintainer named in the Debian package and its changelog (\"Name <address>\")")
set(CPACK_PACKAGE_CONTACT "${PACKAGE_MAINTAINER}")
set(UPSTREAM_CONTACT "plseek maintainers <maintainers@plseek.example>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "DOS-style text search and a printer letter loader")
set(CPACK_PACKAGE_DESCRIPTION
"plseek searches trees of text files for a text or a pattern, with MS-DOS
wildcards, recursion into subdirectories and three report layouts: the first
matching line of every file is reported, by DOS names of at most 8 + 3
characters. Its pattern language has classes, repetition, groups,
alternatives and line anchors.

plhost turns plseek's compiler layout into host paths with line and column,
for editors and pagers.

charload loads eighteen Polish letters into a 9-pin ESC/P dot-matrix printer
on the first parallel port.")
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/stage.cmake)
set(CPACK_PLSEEK_FILES ${CMAKE_BINARY_DIR}/package-files)
set(CPACK_PLSEEK_STRIP ${CMAKE_STRIP})

if(WIN32)
  set(CPACK_GENERATOR ZIP)

  # The manual pages as plain text, rendered at build time by groff as man shows them.
  # The pages as Windows users read them: render_man.cmake sets the pages' register windows.
  find_program(GROFF groff)
  set(man_text)
  foreach(page search/plseek charload/charload plhost/plhost)
    get_filename_component(name ${page} NAME)
    set(text ${CPACK_PLSEEK_FILES}/${name}.txt)
    add_custom_command(OUTPUT ${text}
      COMMAND ${CMAKE_COMMAND} -DGROFF=${GROFF} -DPAGE=${PROJECT_SOURCE_DIR}/${page}.1
              -DTEXT=${text} -P ${CMAKE_CURRENT_LIST_DIR}/render_man.cmake
      DEPENDS ${PROJECT_SOURCE_DIR}/${page}.1 ${CMAKE_CURRENT_LIST_DIR}/render_man.cmake
      COMMENT "Rendering ${name}.1 as text")
    list(APPEND man_text ${text})
  endforeach()
  if(GROFF)
    add_custom_target(man_text ALL DEPENDS ${man_text})
    install(FILES ${man_text} DESTINATION .)
  else()
    message(STATUS "groff not found: the Windows zip cannot be made (install groff-base)")
    install(CODE "message(FATAL_ERROR \"groff is needed for the text manual pages of the zip \"
                                       \"(install groff-base and configure again)\")")
  endif()
  # The zip's own README, with CR LF line ends for Notepad; the printer's default as cmd.exe
  # shows it, with backslashes.
  string(REPLACE "/" "\\" LPT1_SHOWN "${LPT1_DEVICE}")
  configure_file(${CMAKE_CURRENT_LIST_DIR}/README.txt.in ${CPACK_PLSEEK_FILES}/README.txt @ONLY
                 NEWLINE_STYLE CRLF)
  install(FILES ${CPACK_PLSEEK_FILES}/README.txt DESTINATION .)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  # The programs serve any architecture's packages alike (Multi-Arch: foreign). CPack has no
  # setting for that field, so it follows the Priority field's value on a line of its own.
  set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional\nMulti-Arch: foreign")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

  # The changelog's newest entry must be the version packaged.
  file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/changelog.in changelog_head LIMIT_COUNT 1)
  if(NOT changelog_head MATCHES "^${CPACK_PACKAGE_NAME} \\(${PROJECT_VERSION}\\) ")
    message(FATAL_ERROR "packaging/changelog.in: the first entry is not version "
                        "${PROJECT_VERSION}: ${changelog_head}")
  endif()
  configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${CPACK_PLSEEK_FILES}/changelog @ONLY)

  # The copyright file holds the licence from LICENSE, below its copyright line, as the
  # paragraphs of one field: every line indented by one space, an empty line as " .".
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
  string(REGEX REPLACE "^.*\nCopyright [^\n]*\n\n" "" licence "${licence}")
  string(REGEX REPLACE "\n+$" "" licence "${licence}")
  string(REPLACE "\n\n" "\n.\n" licence "${licence}")
  string(REPLACE "\n" "\n " LICENSE_PARAGRAPHS " ${licence}")
  configure_file(${CMAKE_CURRENT_LIST_DIR}/copyright.in ${CPACK_PLSEEK_FILES}/copyright @ONLY)
endif()

include(CPack)
