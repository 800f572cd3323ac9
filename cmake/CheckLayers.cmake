# Fails when a source folder includes a folder it may not use. Each library uses only
# the libraries below it; the rooms of the hub link use only the rooms before them.
# Run as: cmake -DSOURCE_DIR=<top> -P CheckLayers.cmake
set(_base "platform|manager/events|manager/core|manager/resources")
set(_allowed
  "platform=platform"
  "manager/events=manager/events"
  "manager/core=${_base}"
  "manager/hublink/transport=${_base}|manager/hublink/transport"
  "manager/hublink/driver=${_base}|manager/hublink/transport|manager/hublink/driver"
  "manager/hublink/connection=${_base}|manager/hublink/transport|manager/hublink/driver|manager/hublink/connection"
  "manager/hublink/discovery=${_base}|manager/hublink"
  "manager/service=${_base}|manager/service"
  "manager/gui=${_base}|manager/service|manager/gui"
  "manager/admin=${_base}|manager/admin|script"
  "script=script"
  "driver/kernel=platform|driver/kernel"
  "driver=platform|driver/kernel|driver"
  "driver/usbstack=platform|driver/kernel|driver/usbstack"
  "driver/host=platform|driver"
  "manager/application=${_base}|manager/hublink|manager/service|manager/application")
set(_faults "")
foreach(_rule ${_allowed})
  string(REPLACE "=" ";" _parts "${_rule}")
  list(GET _parts 0 _folder)
  list(GET _parts 1 _ok)
  file(GLOB _files ${SOURCE_DIR}/${_folder}/*.h ${SOURCE_DIR}/${_folder}/*.cpp)
  foreach(_f ${_files})
    file(STRINGS ${_f} _includes REGEX "^#include \"(manager|platform|script|driver)/")
    foreach(_inc ${_includes})
      string(REGEX REPLACE "^#include \"([^\"]*)/[^/\"]*\".*" "\\1" _dir "${_inc}")
      if(NOT _dir MATCHES "^(${_ok})(/|$)")
        file(RELATIVE_PATH _rel ${SOURCE_DIR} ${_f})
        string(APPEND _faults "${_rel} includes ${_dir}, which ${_folder} may not use\n")
      endif()
    endforeach()
  endforeach()
endforeach()
if(_faults)
  message(FATAL_ERROR "${_faults}")
endif()
message(STATUS "every folder includes only the folders below it")
