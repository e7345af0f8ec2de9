# The build's version, from the commit's place in the project's history (scripts/version): worked
# out when configuring, and again at every build by the target qm_version, which rewrites only
# what changed (cmake/write_version.cmake). After a new commit a build recompiles one source file
# (the library constants_version, which every program links for its --version), relinks the
# programs, and the packages, their changelogs and the host's AppStream release carry the new
# version; nothing else is rebuilt and CMake does not run again.
set(QM_FIXED_VERSION "$ENV{QM_VERSION}" CACHE STRING
    "A version to build instead of the one the history gives (a source tarball without git has only the project's)")
set(QM_PACKAGE_MAINTAINER "Quillmere developers <maintainers@users.noreply.c-seed-5ec631cf.example>"
    CACHE STRING "The Maintainer of the Debian packages")
set(qm_packages quillmered quillmere-host quillmere-relay)

function(qm_version_now)
  set(QM_SOURCE ${CMAKE_SOURCE_DIR})
  set(QM_BINARY ${CMAKE_BINARY_DIR})
  set(QM_BASE ${PROJECT_VERSION})
  set(QM_FIXED "${QM_FIXED_VERSION}")
  set(QM_MAINTAINER ${QM_PACKAGE_MAINTAINER})
  set(QM_PACKAGES ${qm_packages})
  include(${CMAKE_SOURCE_DIR}/cmake/write_version.cmake)
  set(QM_VERSION ${QM_VERSION} PARENT_SCOPE)
  message(STATUS "Quillmere version ${QM_VERSION} (${QM_VERSION_ORIGIN})")
endfunction()
qm_version_now()

string(REPLACE ";" "," qm_package_list "${qm_packages}")
set(qm_version_files ${CMAKE_BINARY_DIR}/version/build_version.cpp ${CMAKE_BINARY_DIR}/version/cpack_version.cmake
    ${CMAKE_BINARY_DIR}/packaging/quillmere-host/app.quillmere.host.metainfo.xml)
foreach(package IN LISTS qm_packages)
  list(APPEND qm_version_files ${CMAKE_BINARY_DIR}/packaging/${package}/changelog.gz)
endforeach()
add_custom_target(qm_version
  COMMAND ${CMAKE_COMMAND} -DQM_SOURCE=${CMAKE_SOURCE_DIR} -DQM_BINARY=${CMAKE_BINARY_DIR} -DQM_BASE=${PROJECT_VERSION}
          -DQM_FIXED=${QM_FIXED_VERSION} -DQM_MAINTAINER=${QM_PACKAGE_MAINTAINER} -DQM_PACKAGES=${qm_package_list}
          -P ${CMAKE_SOURCE_DIR}/cmake/write_version.cmake
  BYPRODUCTS ${qm_version_files}
  VERBATIM)
