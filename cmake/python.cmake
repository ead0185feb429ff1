# The velto Python package (python/velto, pure Python over this library) for Debian's
# python3: the package in lib/python3/dist-packages, beside its metadata (the .dist-info
# directory that names its pytest plugin), written from python/pyproject.toml by the
# package's own build backend. Install component "python" (Debian package python3-velto).
set(_velto_py_src ${PROJECT_SOURCE_DIR}/python)
set(_velto_py_out ${PROJECT_BINARY_DIR}/python)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${_velto_py_src}/pyproject.toml ${_velto_py_src}/backend/velto_build.py)
# The backend needs only the standard library: any python3 writes the metadata.
find_program(VELTO_PYTHON3 NAMES python3 REQUIRED)
file(REMOVE_RECURSE ${_velto_py_out})
execute_process(COMMAND ${VELTO_PYTHON3} ${_velto_py_src}/backend/velto_build.py --dist-info
    ${_velto_py_out}
  OUTPUT_VARIABLE _velto_py_dist_info OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE _velto_py_rc)
if(NOT _velto_py_rc EQUAL 0 OR NOT _velto_py_dist_info MATCHES "^velto-.*\\.dist-info$")
  message(FATAL_ERROR "python/backend/velto_build.py --dist-info failed: the Python "
    "package's metadata could not be written")
endif()
# Debian's python3 reads /usr/lib/python3/dist-packages for every Python 3 version.
set(VELTO_PYTHON_DIR lib/python3/dist-packages CACHE STRING
  "Where the velto Python package is installed, under the install prefix")
install(DIRECTORY ${_velto_py_src}/velto DESTINATION ${VELTO_PYTHON_DIR} COMPONENT python
  FILES_MATCHING PATTERN "*.py" PATTERN "py.typed" PATTERN "__pycache__" EXCLUDE)
# The metadata without the wheel's own files: dpkg, not pip, owns these files.
install(DIRECTORY ${_velto_py_out}/${_velto_py_dist_info} DESTINATION ${VELTO_PYTHON_DIR}
  COMPONENT python PATTERN "WHEEL" EXCLUDE)
