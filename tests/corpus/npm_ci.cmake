# Installs the corpus's engines: npm ci in BINARY from SOURCE's package.json
# and package-lock.json, then touches STAMP. Never fails the build: what went
# wrong is written to BINARY/corpus-status.txt, which the corpus's tests
# read to skip, and the next build tries again (no STAMP).
#   cmake -DNPM=<npm or empty> -DSOURCE=<dir> -DBINARY=<dir> -DSTAMP=<file> -P npm_ci.cmake
set(status ${BINARY}/corpus-status.txt)
file(REMOVE ${status})
if(NOT NPM)
  file(WRITE ${status} "npm is not installed: scripts/deps.sh test installs nodejs and npm\n")
  message(STATUS "corpus: npm is not installed; its tests will skip")
  return()
endif()
file(COPY ${SOURCE}/package.json ${SOURCE}/package-lock.json DESTINATION ${BINARY})
# Install scripts are not run: the engines are files to serve, not tools.
execute_process(
  COMMAND ${NPM} ci --ignore-scripts --no-audit --no-fund --no-update-notifier --fetch-retries=1
          --fetch-timeout=30000
  WORKING_DIRECTORY ${BINARY}
  RESULT_VARIABLE result
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output
  TIMEOUT 900)
if(NOT result EQUAL 0)
  # npm's own words of what failed (its code and the request), else its last lines.
  string(REGEX MATCHALL "[^\n]+" lines "${output}")
  list(FILTER lines INCLUDE REGEX "npm (error|ERR!) (code|errno|request to|network|notarget|404)")
  if(NOT lines)
    string(REGEX MATCHALL "[^\n]+" lines "${output}")
    list(LENGTH lines count)
    if(count GREATER 6)
      math(EXPR from "${count} - 6")
      list(SUBLIST lines ${from} 6 lines)
    endif()
  endif()
  list(JOIN lines "\n  " why)
  file(WRITE ${status} "npm ci could not install them (can npm reach its registry?), status ${result}:\n  ${why}\n")
  message(STATUS "corpus: npm ci failed (status ${result}); the corpus's tests will skip:\n  ${why}")
  return()
endif()
file(WRITE ${status} "ok\n")
file(TOUCH ${STAMP})
