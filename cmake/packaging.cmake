# Packages that cpack makes from the install rules, in the build folder:
# on Linux a .tar.gz and a .deb, on Windows a .zip that unpacks anywhere
# into one folder of programs ready to run. All carry the project's version.
set(CPACK_PACKAGE_NAME kov)
set(CPACK_PACKAGE_VENDOR "The kov authors")
# The packages' contact, the .deb's Maintainer. The address is a placeholder
# until the project has one: set KOV_CONTACT to a real one for a release.
set(KOV_CONTACT "The kov authors <kov@example.invalid>" CACHE STRING
  "The packages' contact: a name and an e-mail address in angle brackets")
set(CPACK_PACKAGE_CONTACT "${KOV_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_VERBATIM_VARIABLES ON)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME kov-${PROJECT_VERSION}-windows-x86_64)
else()
  set(CPACK_GENERATOR TGZ DEB)
  set(CPACK_PACKAGE_FILE_NAME kov-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR})
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # kov_VERSION_ARCH.deb
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  # The synopsis is CPACK_PACKAGE_DESCRIPTION_SUMMARY, which cpack puts
  # first; this is the rest, one string (a list would show its semicolons).
  string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "kov packs and unpacks single files in the .kov container, the small\n"
    "compressed format of resource files in extracted game archives, writing\n"
    "exactly the containers of the format's own encoder; kovtool works on\n"
    "whole folders, batch_launcher runs kov for each file dropped onto it.\n"
    "With the library libkov.so.1, its header, pkg-config file and CMake package.")
  # Depends from the libraries the programs link (dpkg-shlibdeps), the
  # library's shlibs for programs built against it. The cache of libraries is
  # updated by the ldconfig trigger; the maintainer scripts, which cpack would
  # otherwise write to call ldconfig, do nothing.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/cmake/deb/triggers
    ${PROJECT_SOURCE_DIR}/cmake/deb/postinst
    ${PROJECT_SOURCE_DIR}/cmake/deb/postrm)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  # Copyright, changelog, compressed man pages and lintian overrides, in
  # the .deb only (cmake/deb/finish.cmake, which reads CPACK_ variables alone).
  set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/deb/finish.cmake)
  set(CPACK_KOV_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
  set(CPACK_KOV_LINTIAN_OVERRIDES ${PROJECT_SOURCE_DIR}/cmake/deb/lintian-overrides)
endif()
include(CPack)
