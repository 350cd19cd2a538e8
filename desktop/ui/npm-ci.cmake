# Installs the web interface's packages from package-lock.json, unless node_modules already holds
# them (npm writes node_modules/.package-lock.json at every install). Run with -DUI=folder -DNPM=npm.
set(installed ${UI}/node_modules/.package-lock.json)
if(EXISTS ${installed} AND NOT ${UI}/package-lock.json IS_NEWER_THAN ${installed})
  return()
endif()
message(STATUS "Installing the web interface's packages (npm ci)")
execute_process(COMMAND ${NPM} ci --no-audit --no-fund --loglevel=error
  WORKING_DIRECTORY ${UI} RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "npm ci failed in ${UI}")
endif()
file(TOUCH ${installed})
