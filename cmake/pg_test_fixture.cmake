# The CTest fixture of the PostgreSQL tests, run as `cmake -DMODE=setup|cleanup -DSTATE=FILE
# -DCONF=FILE -DSCRIPT=scripts/pg-test-cluster -P pg_test_fixture.cmake`.
# setup: stops a cluster a killed run left (its directory is in STATE), starts a new one in a
# fresh directory under /tmp (the server's user may not enter a build tree in a closed home
# directory), keeps that directory in STATE and links CONF to its connection file.
# cleanup: stops the cluster of STATE and removes STATE and CONF.

if(EXISTS ${STATE})
  file(STRINGS ${STATE} _old LIMIT_COUNT 1)
  if(_old)
    execute_process(COMMAND ${SCRIPT} stop ${_old})
  endif()
  file(REMOVE ${STATE} ${CONF})
endif()
if(MODE STREQUAL "cleanup")
  return()
endif()

execute_process(COMMAND mktemp -d /tmp/halvani-pg.XXXXXX OUTPUT_VARIABLE _dir
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "cannot make a directory under /tmp")
endif()
file(WRITE ${STATE} "${_dir}\n")
execute_process(COMMAND ${SCRIPT} start ${_dir} RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "the PostgreSQL test cluster did not start")
endif()
file(CREATE_LINK ${_dir}/connection ${CONF} SYMBOLIC)
