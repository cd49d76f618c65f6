# The C API's tests: a test in C against the program's own output, linked
# with the shared library and with the static one; the shared library's
# exported symbols against the header's functions; and the example built
# against an installed prefix through pkg-config.
add_executable(ombrett_c_api_test c_api_test.c)
target_link_libraries(ombrett_c_api_test PRIVATE ombrett_shared Threads::Threads)
add_executable(ombrett_c_api_static_test c_api_test.c)
target_link_libraries(ombrett_c_api_static_test PRIVATE ombrett_static_library)
set_target_properties(ombrett_c_api_test ombrett_c_api_static_test PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON
                                                                           C_EXTENSIONS OFF)
foreach(linked IN ITEMS Shared Static)
  string(TOLOWER ${linked} kind)
  set(target ombrett_c_api_test)
  if(linked STREQUAL Static)
    set(target ombrett_c_api_static_test)
  endif()
  add_test(NAME CApi.${linked}.EveryFunctionAndTheProgramsIndices
           COMMAND ${target} $<TARGET_FILE:ombrett> ${PROJECT_SOURCE_DIR}/examples)
  # It matches on the library's threads and the caller's.
  set_tests_properties(CApi.${linked}.EveryFunctionAndTheProgramsIndices PROPERTIES LABELS threads)
endforeach()
add_test(NAME CApi.ExportsExactlyTheHeadersFunctions
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/api_symbols_test.sh $<TARGET_FILE:ombrett_shared>
                 ${PROJECT_SOURCE_DIR}/include/ombrett.h)
# A program built outside the tree, and Python's own interpreter, load the
# library without the sanitizers' runtimes: not in those builds.
if(OMBRETT_SANITIZE OR OMBRETT_TSAN)
  return()
endif()
add_test(NAME CApi.ExampleBuildsAgainstAnInstalledPrefix
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/api_install_test.sh ${CMAKE_BINARY_DIR} ${PROJECT_SOURCE_DIR})
# Both install into the build's tree: one after the other.
set_tests_properties(CApi.ExampleBuildsAgainstAnInstalledPrefix PROPERTIES RESOURCE_LOCK install)
set_tests_properties(Install.InstallUninstallAndPackage PROPERTIES RESOURCE_LOCK install)

# The Python module, with pytest (Debian: python3-pytest), against the program.
if(TARGET ombrett_python)
  add_test(NAME Python.MatchesTheProgram
           COMMAND ${Python3_EXECUTABLE} -m pytest -q -p no:cacheprovider ${CMAKE_CURRENT_SOURCE_DIR}/python_test.py)
  set_tests_properties(Python.MatchesTheProgram PROPERTIES
    ENVIRONMENT "OMBRETT=$<TARGET_FILE:ombrett>;PYTHONPATH=${OMBRETT_PYTHON_BUILD_DIR}")
endif()
