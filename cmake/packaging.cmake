# Packages that cpack makes from the install rules, in the build folder:
# on Linux a .tar.gz and a .deb, on Windows a .zip that unpacks anywhere
# into one folder of programs ready to run. All carry the project's version.
set(CPACK_PACKAGE_NAME kov)
set(CPACK_PACKAGE_VENDOR "The kov authors")
set(CPACK_PACKAGE_CONTACT "The kov authors")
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
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Packs and unpacks .kov containers\n"
    "kov packs and unpacks single files in the .kov container, the small\n"
    "compressed format of resource files in extracted game archives, writing\n"
    "exactly the containers of the format's own encoder; kovtool works on\n"
    "whole folders, batch_launcher runs kov for each file dropped onto it.\n"
    "With the library libkov.so.1, its header, pkg-config file and CMake package.")
  # Depends from the libraries the programs link (dpkg-shlibdeps), the
  # library's shlibs for programs built against it; cpack adds the ldconfig
  # calls of a library under /usr/lib.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
endif()
include(CPack)
