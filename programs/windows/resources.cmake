# kov_windows_resources(target description): links into a Windows program
# its application manifest (UTF-8 code page, long paths, supported Windows
# versions, no elevation) and a version resource with the description, the
# product name and the project's version. The resource compiler is the
# toolchain's windres. Defined here, callable from any folder of the project.
set(KOV_WINDOWS_RESOURCES_DIR ${CMAKE_CURRENT_LIST_DIR} CACHE INTERNAL "")

function(kov_windows_resources target description)
  set(KOV_RES_TARGET ${target})
  set(KOV_RES_DESCRIPTION ${description})
  set(KOV_RES_VERSION4 ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0)
  set(KOV_RES_VERSION_COMMAS ${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0)
  set(KOV_RES_MANIFEST ${CMAKE_CURRENT_BINARY_DIR}/${target}.manifest)
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
  configure_file(${KOV_WINDOWS_RESOURCES_DIR}/program.manifest.in ${KOV_RES_MANIFEST} @ONLY)
  configure_file(${KOV_WINDOWS_RESOURCES_DIR}/program.rc.in ${rc} @ONLY)
  # The .rc names the manifest by path: a changed manifest rebuilds it.
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS ${KOV_RES_MANIFEST})
  target_sources(${target} PRIVATE ${rc})
endfunction()
