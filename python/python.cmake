# The Python module `ombrett`: ombrett/__init__.py over ombrett._ombrett,
# an extension in C on the C API, linked with the static library so that it
# stands alone. Built where Python 3's headers are found (Debian:
# python3-dev), into python/ of the build, where the tests import it;
# installed where the distribution's Python looks under the prefix.
# The fuzz build makes its targets alone, and a cross build's module could
# not be loaded by the Python that runs the tests.
if(OMBRETT_FUZZ OR CMAKE_CROSSCOMPILING)
  return()
endif()
if(EXISTS /usr/bin/python3 AND NOT DEFINED Python3_EXECUTABLE)
  set(Python3_EXECUTABLE /usr/bin/python3)
endif()
find_package(Python3 COMPONENTS Interpreter Development.Module)
if(NOT Python3_Development.Module_FOUND)
  message(STATUS "ombrett: no Python 3 headers (Debian: python3-dev), no Python module")
  return()
endif()
set(OMBRETT_PYTHON_BUILD_DIR ${CMAKE_CURRENT_BINARY_DIR}/python)
Python3_add_library(ombrett_python MODULE WITH_SOABI python/ombrett_module.c)
target_link_libraries(ombrett_python PRIVATE ombrett_static_library)
target_link_options(ombrett_python PRIVATE -Wl,--exclude-libs,ALL)
set_target_properties(ombrett_python PROPERTIES OUTPUT_NAME _ombrett C_STANDARD 11 C_VISIBILITY_PRESET hidden
                                                LIBRARY_OUTPUT_DIRECTORY ${OMBRETT_PYTHON_BUILD_DIR}/ombrett)
set(OMBRETT_PYTHON_SOURCES python/ombrett/__init__.py python/ombrett/palette_files.py)
set(OMBRETT_PYTHON_COPIES)
foreach(source IN LISTS OMBRETT_PYTHON_SOURCES)
  get_filename_component(file ${source} NAME)
  add_custom_command(OUTPUT ${OMBRETT_PYTHON_BUILD_DIR}/ombrett/${file}
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/${source} ${OMBRETT_PYTHON_BUILD_DIR}/ombrett/${file}
    DEPENDS ${source} VERBATIM)
  list(APPEND OMBRETT_PYTHON_COPIES ${OMBRETT_PYTHON_BUILD_DIR}/ombrett/${file})
endforeach()
add_custom_target(ombrett_python_files ALL DEPENDS ${OMBRETT_PYTHON_COPIES})
add_dependencies(ombrett_python ombrett_python_files)

# The distribution's own folder, as sysconfig names it for /usr/local (on
# Debian lib/python3.X/dist-packages), taken under the install prefix.
execute_process(
  COMMAND ${Python3_EXECUTABLE} -c "import os, sysconfig
path = sysconfig.get_path('platlib')
base = next(b for b in ('/usr/local', sysconfig.get_config_var('prefix'), os.path.dirname(path)) if path.startswith(b + '/'))
print(os.path.relpath(path, base))"
  OUTPUT_VARIABLE OMBRETT_PYTHON_PLATLIB OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set(OMBRETT_PYTHON_DIR ${OMBRETT_PYTHON_PLATLIB} CACHE STRING "Where the Python module goes, under the install prefix")
install(TARGETS ombrett_python LIBRARY DESTINATION ${OMBRETT_PYTHON_DIR}/ombrett
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES ${OMBRETT_PYTHON_SOURCES} DESTINATION ${OMBRETT_PYTHON_DIR}/ombrett)
# The module imports numpy; the package says so without needing it.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3, python3-numpy")
