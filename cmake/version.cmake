# The build version: the product version of project() plus where the tree stands, so
# that every build can be told apart and a later build always sorts higher, for apt
# (dpkg --compare-versions) as for people:
#
#   2.2.0+<count>.g<hash>   a git checkout: <count> commits up to HEAD, <hash> HEAD's
#                           abbreviated commit (10 hex digits)
#   2.2.0+0.nogit           a tree without git history (a source tarball): it cannot
#                           know its place, so it sorts below every git build of 2.2.0
#   VELTO_BUILD_VERSION     set on the cmake command line, taken as it stands (for a
#                           tarball whose maker knows the version); it must start with the
#                           product version and use only dpkg's version characters
#
# Uncommitted changes are not marked: the version names the commit a tree was built
# from. A shallow clone counts only the commits it holds, so it gets a warning.
#
# As a script it prints the version of a tree (used by the tests):
#   cmake -DSOURCE_DIR=<tree> -DBASE_VERSION=2.2.0 [-DVELTO_BUILD_VERSION=...] -P version.cmake

function(velto_build_version base srcdir out_var)
  if(DEFINED VELTO_BUILD_VERSION AND NOT VELTO_BUILD_VERSION STREQUAL "")
    string(FIND "${VELTO_BUILD_VERSION}" "${base}" _at)
    if(NOT _at EQUAL 0 OR NOT VELTO_BUILD_VERSION MATCHES "^[0-9][0-9A-Za-z.+~]*$")
      message(FATAL_ERROR "VELTO_BUILD_VERSION=\"${VELTO_BUILD_VERSION}\": it must start "
        "with the product version ${base} and hold only digits, letters and . + ~")
    endif()
    set(${out_var} "${VELTO_BUILD_VERSION}" PARENT_SCOPE)
    set(VELTO_VERSION_GIT_FILES "" PARENT_SCOPE)
    return()
  endif()

  set(_version "${base}+0.nogit")
  set(_files "")
  find_package(Git QUIET)
  if(GIT_FOUND)
    # Only the tree's own repository counts: a tarball unpacked inside some other
    # checkout must not take that checkout's history.
    execute_process(COMMAND ${GIT_EXECUTABLE} -C "${srcdir}" rev-parse --show-toplevel
      OUTPUT_VARIABLE _top OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _rc)
    get_filename_component(_top "${_top}" REALPATH)
    get_filename_component(_src "${srcdir}" REALPATH)
    if(_rc EQUAL 0 AND _top STREQUAL _src)
      execute_process(COMMAND ${GIT_EXECUTABLE} -C "${srcdir}" rev-list --count HEAD
        OUTPUT_VARIABLE _count OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _rc1)
      execute_process(COMMAND ${GIT_EXECUTABLE} -C "${srcdir}" rev-parse --short=10 HEAD
        OUTPUT_VARIABLE _hash OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _rc2)
      if(_rc1 EQUAL 0 AND _rc2 EQUAL 0 AND _count MATCHES "^[0-9]+$" AND _hash MATCHES "^[0-9a-f]+$")
        set(_version "${base}+${_count}.g${_hash}")
        execute_process(COMMAND ${GIT_EXECUTABLE} -C "${srcdir}" rev-parse --is-shallow-repository
          OUTPUT_VARIABLE _shallow OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        if(_shallow STREQUAL "true")
          message(WARNING "shallow clone: the build version ${_version} counts only the "
            "commits fetched; fetch the whole history (git fetch --unshallow) for a version "
            "that sorts with the other builds'")
        endif()
        # The files git rewrites when HEAD moves (commit, checkout, reset, pull): the build
        # re-runs cmake when one changes, so the version follows the tree by itself.
        execute_process(COMMAND ${GIT_EXECUTABLE} -C "${srcdir}" rev-parse --absolute-git-dir
          OUTPUT_VARIABLE _gitdir OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        execute_process(COMMAND ${GIT_EXECUTABLE} -C "${srcdir}" rev-parse --git-common-dir
          OUTPUT_VARIABLE _common OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        execute_process(COMMAND ${GIT_EXECUTABLE} -C "${srcdir}" symbolic-ref -q HEAD
          OUTPUT_VARIABLE _ref OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        if(_common AND NOT IS_ABSOLUTE "${_common}")
          set(_common "${srcdir}/${_common}")
        endif()
        foreach(_f "${_gitdir}/HEAD" "${_gitdir}/logs/HEAD" "${_common}/${_ref}"
            "${_common}/packed-refs")
          if(_gitdir AND EXISTS "${_f}" AND NOT IS_DIRECTORY "${_f}")
            list(APPEND _files "${_f}")
          endif()
        endforeach()
      endif()
    endif()
  endif()
  if(_version MATCHES "nogit$" AND NOT CMAKE_SCRIPT_MODE_FILE)
    message(STATUS "No git history in ${srcdir}: build version ${_version} "
      "(-DVELTO_BUILD_VERSION=... names the version of a tarball)")
  endif()
  set(${out_var} "${_version}" PARENT_SCOPE)
  set(VELTO_VERSION_GIT_FILES "${_files}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  velto_build_version("${BASE_VERSION}" "${SOURCE_DIR}" _v)
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${_v}")
endif()
