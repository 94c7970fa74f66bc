# The Debian package: `cmake --build build --target package` (or
# scripts/package.sh) writes talven-l_<version>_<arch>.deb in the build
# folder. Included by packaging/CMakeLists.txt.

# GDAL is not linked but opened by its soname on first use (see
# src/data/CMakeLists.txt), so dpkg-shlibdeps cannot see it: name the package
# that holds that soname, with the dependency its shlibs file gives, as
# dpkg-shlibdeps would for a linked library.
set(_gdal_soname "")
get_target_property(_data_definitions talven_data COMPILE_DEFINITIONS)
foreach(_definition IN LISTS _data_definitions)
  if(_definition MATCHES "^TALVEN_GDAL_LIBRARY=\"?([^\"]+)\"?$")
    set(_gdal_soname "${CMAKE_MATCH_1}")
  endif()
endforeach()
set(_gdal_dependency "")
if(_gdal_soname)
  execute_process(COMMAND dpkg-query -S "*/${_gdal_soname}"
                  OUTPUT_VARIABLE _owners ERROR_QUIET RESULT_VARIABLE _status)
  if(_status EQUAL 0 AND _owners MATCHES "^([^:, ]+)")
    set(_gdal_package "${CMAKE_MATCH_1}")
    set(_gdal_dependency "${_gdal_package}")
    # libgdal.so.32 -> the shlibs line "libgdal 32 libgdal32 (>= 3.6.2+dfsg)".
    if(_gdal_soname MATCHES "^(.+)\\.so\\.([0-9.]+)$")
      set(_shlibs_key "${CMAKE_MATCH_1} ${CMAKE_MATCH_2}")
      execute_process(COMMAND dpkg-query --control-show "${_gdal_package}" shlibs
                      OUTPUT_VARIABLE _shlibs ERROR_QUIET)
      string(REPLACE "\n" ";" _shlibs "${_shlibs}")
      foreach(_line IN LISTS _shlibs)
        string(FIND "${_line}" "${_shlibs_key} " _at)
        if(_at EQUAL 0)
          string(LENGTH "${_shlibs_key} " _skip)
          string(SUBSTRING "${_line}" ${_skip} -1 _gdal_dependency)
          string(STRIP "${_gdal_dependency}" _gdal_dependency)
        endif()
      endforeach()
    endif()
  endif()
endif()
set(TALVEN_GDAL_PACKAGE "${_gdal_dependency}" CACHE STRING
    "Debian dependency on the package of ${_gdal_soname} (found with dpkg-query when empty)")
if(NOT TALVEN_GDAL_PACKAGE AND _gdal_dependency)
  set(TALVEN_GDAL_PACKAGE "${_gdal_dependency}")
endif()
if(TALVEN_GDAL_PACKAGE)
  message(STATUS "The Debian package depends on ${TALVEN_GDAL_PACKAGE} for ${_gdal_soname}")
else()
  message(STATUS "No Debian package found for ${_gdal_soname}: set TALVEN_GDAL_PACKAGE "
                 "before making the Debian package")
endif()

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "talven-l")
set(CPACK_PACKAGE_VENDOR "TALVEN-L developers")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${TALVEN_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "shallow-landslide contribution to sediment yield")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TALVEN_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION "science")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${TALVEN_GDAL_PACKAGE}")
# A font for the map pictures that plot and run --png draw (Qt finds any
# font through fontconfig; without one the pictures have no text).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnuplot-qt, fonts-dejavu-core")
if(TALVEN_BUILD_GUI)
  # Qt's platform plugins: without them the desktop program cannot open a
  # window (libqt6gui6 recommends them too).
  string(APPEND CPACK_DEBIAN_PACKAGE_RECOMMENDS ", qt6-qpa-plugins")
endif()
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "qgis, openmpi-bin")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE "xz")
# The extended description (CPack puts the summary above it and indents each
# line by one blank).
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"TALVEN-L estimates how much shallow landslides add to the specific
sediment yield of a landscape. From a raster of land units, a table of
per-unit soil and slope parameters and rasters of connectivity distance
and slope gradient, it runs a Monte Carlo simulation of the infinite-slope
factor of safety and writes maps of the probability of slope instability,
the sediment delivery ratio, the specific sediment yield and the index of
degradation by landslides.
.
The package holds the command line talven-l (with its desktop program),
talven-l-mpi for MPI clusters (it needs openmpi-bin), manual pages, bash
completion, the QGIS Processing plugin as a zip, a demo catchment and the
user's guide.")
include(CPack)
