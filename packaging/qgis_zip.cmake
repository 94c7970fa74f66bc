# Run by `cmake --install` (see CMakeLists.txt): writes the QGIS plugin's zip,
# talvenl-<version>.zip holding the folder talvenl/, into
# TALVEN_PLUGIN_DESTINATION (under DESTDIR). Its metadata.txt gets the
# project's version and the folder an install_prefix.txt naming the prefix,
# where the plugin finds talven-l when it is not on PATH.
#   TALVEN_PLUGIN_SOURCE       qgis/talvenl
#   TALVEN_VERSION             the project's version
#   TALVEN_STAGE_PARENT        a folder of the build for the staging copy
#   TALVEN_PLUGIN_DESTINATION  <prefix>/share/talven-l/qgis
#   CMAKE_INSTALL_PREFIX       as the install step has it

# A staging folder of its own, so that installs running at the same time
# (the package and the install tests) do not share one.
string(RANDOM LENGTH 12 _tag)
set(_stage "${TALVEN_STAGE_PARENT}/qgis-zip-${_tag}")
file(REMOVE_RECURSE "${_stage}")
file(MAKE_DIRECTORY "${_stage}/talvenl")
file(GLOB _files RELATIVE "${TALVEN_PLUGIN_SOURCE}" "${TALVEN_PLUGIN_SOURCE}/*")
foreach(_f IN LISTS _files)
  if(IS_DIRECTORY "${TALVEN_PLUGIN_SOURCE}/${_f}" OR _f MATCHES "\\.py[co]$")
    continue()
  endif()
  if(_f STREQUAL "metadata.txt")
    file(READ "${TALVEN_PLUGIN_SOURCE}/${_f}" _meta)
    string(REGEX REPLACE "\nversion=[^\n]*" "\nversion=${TALVEN_VERSION}" _meta "${_meta}")
    file(WRITE "${_stage}/talvenl/${_f}" "${_meta}")
  else()
    file(COPY "${TALVEN_PLUGIN_SOURCE}/${_f}" DESTINATION "${_stage}/talvenl")
  endif()
endforeach()
file(WRITE "${_stage}/talvenl/install_prefix.txt" "${CMAKE_INSTALL_PREFIX}\n")

# Fixed time stamps and sorted names: the same bytes for the same inputs.
file(GLOB _members RELATIVE "${_stage}" "${_stage}/talvenl/*")
list(SORT _members)
set(_zip "${_stage}/talvenl-${TALVEN_VERSION}.zip")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -E tar cf "${_zip}" --format=zip "--mtime=2000-01-01 00:00:00 UTC"
          ${_members}
  WORKING_DIRECTORY "${_stage}"
  RESULT_VARIABLE _status)
if(NOT _status EQUAL 0)
  file(REMOVE_RECURSE "${_stage}")
  message(FATAL_ERROR "the QGIS plugin's zip could not be written in ${_stage}")
endif()
file(INSTALL DESTINATION "${TALVEN_PLUGIN_DESTINATION}" TYPE FILE
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES "${_zip}")
file(REMOVE_RECURSE "${_stage}")
