# Writes the build's version (scripts/version) into the files that carry it: the one source file
# the programs take it from, CPack's version, each package's changelog and the host's AppStream
# metainfo. Run when configuring and again at every build (the target qm_version), and writes a
# file only when its text changes, so that a build on the same commit recompiles nothing and one
# after a new commit recompiles one file.
#   cmake -DQM_SOURCE=<checkout> -DQM_BINARY=<build folder> -DQM_BASE=<X.Y.Z> -DQM_FIXED=<version or "">
#         -DQM_MAINTAINER=<text> -DQM_PACKAGES=<a,b,c> -P write_version.cmake
# Included while configuring, it leaves QM_VERSION and QM_VERSION_ORIGIN set.

execute_process(COMMAND ${QM_SOURCE}/scripts/version --fields --base ${QM_BASE} --fixed "${QM_FIXED}" -C ${QM_SOURCE}
                OUTPUT_VARIABLE fields ERROR_VARIABLE complaint RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "scripts/version: ${complaint}")
endif()
if(complaint AND CMAKE_SCRIPT_MODE_FILE)
  # At build time only a line that tells something: configure time prints its own.
  string(STRIP "${complaint}" complaint)
  message(STATUS "${complaint}")
endif()
string(REPLACE "," ";" QM_PACKAGES "${QM_PACKAGES}")
string(REGEX MATCH "version=([^\n]*)" _ "${fields}")
set(QM_VERSION ${CMAKE_MATCH_1})
string(REGEX MATCH "\ndate=([^\n]*)" _ "${fields}")
set(QM_VERSION_DATE ${CMAKE_MATCH_1})
string(REGEX MATCH "changelog_date=([^\n]*)" _ "${fields}")
set(QM_CHANGELOG_DATE ${CMAKE_MATCH_1})
string(REGEX MATCH "origin=([^\n]*)" _ "${fields}")
set(QM_VERSION_ORIGIN ${CMAKE_MATCH_1})

# Writes `content` to `path` unless it holds that already; sets `changed` in the caller.
function(qm_write_changed path content changed)
  set(old "")
  if(EXISTS ${path})
    file(READ ${path} old)
  endif()
  if(old STREQUAL content)
    set(${changed} NO PARENT_SCOPE)
  else()
    file(WRITE ${path} "${content}")
    set(${changed} YES PARENT_SCOPE)
  endif()
endfunction()

function(qm_configure_changed template path changed)
  file(READ ${template} text)
  string(CONFIGURE "${text}" text @ONLY)
  qm_write_changed(${path} "${text}" was)
  set(${changed} ${was} PARENT_SCOPE)
endfunction()

set(out ${QM_BINARY}/version)
qm_configure_changed(${QM_SOURCE}/cmake/build_version.cpp.in ${out}/build_version.cpp _)
qm_write_changed(${out}/cpack_version.cmake
  "set(CPACK_PACKAGE_VERSION \"${QM_VERSION}\")\nset(CPACK_DEBIAN_PACKAGE_VERSION \"${QM_VERSION}\")\n" _)

# Each package's changelog, compressed as Debian keeps it.
foreach(package IN LISTS QM_PACKAGES)
  set(QM_PACKAGE ${package})
  set(dir ${QM_BINARY}/packaging/${package})
  qm_configure_changed(${QM_SOURCE}/packaging/changelog.in ${dir}/changelog changed)
  if(changed OR NOT EXISTS ${dir}/changelog.gz)
    execute_process(COMMAND gzip -9nc INPUT_FILE ${dir}/changelog OUTPUT_FILE ${dir}/changelog.gz)
  endif()
endforeach()

# The host's AppStream metainfo: its release is this build.
qm_configure_changed(${QM_SOURCE}/packaging/quillmere-host/app.quillmere.host.metainfo.xml.in
                     ${QM_BINARY}/packaging/quillmere-host/app.quillmere.host.metainfo.xml _)
