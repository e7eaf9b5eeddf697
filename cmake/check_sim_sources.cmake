# A simulator is written from the wire format alone: no source of sim/devices may include a
# header of the device framework or of a driver (devices/core, devices/drivers, the kdevices
# public headers), so that a bug shared by a driver and its simulator cannot cancel out.
#
# include()d by sim/devices/CMakeLists.txt, which calls halvani_check_sim_sources() at configure
# time; run as a script (cmake -DSOURCES=a.cc;b.h -P check_sim_sources.cmake) by its own test.

function(halvani_check_sim_sources)
  set(_bad "")
  foreach(src ${ARGN})
    file(STRINGS ${src} _lines)
    set(_n 0)
    foreach(line IN LISTS _lines)
      math(EXPR _n "${_n} + 1")
      if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]*)[>\"]")
        set(_path "${CMAKE_MATCH_1}")
        if(_path MATCHES "^(kdevices|core|drivers)/" OR
           _path MATCHES "(^|/)devices/(core|drivers|include)/")
          string(APPEND _bad "\n  ${src}:${_n}: #include \"${_path}\"")
        endif()
      endif()
    endforeach()
  endforeach()
  if(_bad)
    message(FATAL_ERROR "a simulator may not include a driver or framework header:${_bad}")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED SOURCES)
  halvani_check_sim_sources(${SOURCES})
  message("simulator sources include no driver or framework header")
endif()
