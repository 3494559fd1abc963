# Run by cpack (CPACK_PRE_BUILD_SCRIPTS) on the staged install, before the
# package is made. Only the .deb changes: it gets what Debian asks of a
# package and a plain install does not have.
#   usr/share/doc/kov/copyright      the licence, in Debian's copyright format
#   usr/share/doc/kov/changelog.gz   this version's entry, in Debian's format
#   usr/share/man/man1/*.1.gz        the man pages, compressed
#   usr/share/lintian/overrides/kov  the checks this package departs from, and why
# LICENSE itself is left out: copyright holds its text.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
set(usr "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr")
if(NOT IS_DIRECTORY "${usr}/bin")
  message(FATAL_ERROR "finish.cmake: no staged install at ${usr}")
endif()
set(doc "${usr}/share/doc/kov")

# gzip -9n: the best compression and no name or time stamp in the header, so
# that the same pages give the same bytes.
function(compress file)
  execute_process(COMMAND gzip -9nf "${file}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "finish.cmake: gzip ${file}: ${status}")
  endif()
endfunction()

file(READ "${CPACK_KOV_LICENSE}" licence)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]+)" _ "${licence}")
set(holders "${CMAKE_MATCH_1}")
if(NOT holders)
  message(FATAL_ERROR "finish.cmake: no copyright line in ${CPACK_KOV_LICENSE}")
endif()
# The licence's text as a field's continuation: each line behind one space,
# an empty line as " .". Debian names the MIT licence "Expat".
string(REGEX REPLACE "^MIT License\n+Copyright[^\n]*\n+" "" text "${licence}")
string(STRIP "${text}" text)
string(REGEX REPLACE "\n\n" "\n.\n" text "${text}")
string(REGEX REPLACE "\n" "\n " text "${text}")
file(WRITE "${doc}/copyright"
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
  "Upstream-Name: kov\n"
  "\n"
  "Files: *\n"
  "Copyright: ${holders}\n"
  "License: Expat\n"
  " ${text}\n")
file(REMOVE "${doc}/LICENSE")

# The date of the build, or SOURCE_DATE_EPOCH's where it is set.
string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE "${doc}/changelog"
  "kov (${CPACK_PACKAGE_VERSION}) unstable; urgency=medium\n"
  "\n"
  "  * kov ${CPACK_PACKAGE_VERSION}: the programs kov, kovtool and batch_launcher,\n"
  "    the library libkov.so.1 with its header, and the man pages.\n"
  "\n"
  " -- ${CPACK_PACKAGE_CONTACT}  ${date}\n")
compress("${doc}/changelog")

file(GLOB pages "${usr}/share/man/man1/*.1")
foreach(page IN LISTS pages)
  compress("${page}")
endforeach()

file(MAKE_DIRECTORY "${usr}/share/lintian/overrides")
file(COPY_FILE "${CPACK_KOV_LINTIAN_OVERRIDES}" "${usr}/share/lintian/overrides/kov")
