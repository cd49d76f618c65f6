# libombrett: the C API (include/ombrett.h) over the engine, shared (its
# soname carries the ABI version) and static, and its pkg-config file.
# Only the ombrett_* functions leave the shared library: the API's own code
# is built hidden, and a version script keeps the engine's symbols local.
# The fuzz build makes its targets alone: clang leaves a shared library's
# sanitizer runtime to the program that loads it.
if(OMBRETT_FUZZ)
  return()
endif()
set(OMBRETT_ABI_VERSION 1)
# C, for the API's tests and examples.
enable_language(C)
find_package(Threads REQUIRED)
set_target_properties(ombrett_engine PROPERTIES POSITION_INDEPENDENT_CODE ON)

add_library(ombrett_api_objects OBJECT lib/ombrett_api.cpp)
target_include_directories(ombrett_api_objects PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_link_libraries(ombrett_api_objects PRIVATE ombrett_engine)
set_target_properties(ombrett_api_objects PROPERTIES POSITION_INDEPENDENT_CODE ON CXX_VISIBILITY_PRESET hidden
                                                     VISIBILITY_INLINES_HIDDEN ON)

add_library(ombrett_shared SHARED $<TARGET_OBJECTS:ombrett_api_objects>)
target_include_directories(ombrett_shared PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_link_libraries(ombrett_shared PRIVATE ombrett_engine Threads::Threads)
target_link_options(ombrett_shared PRIVATE -Wl,--version-script=${CMAKE_CURRENT_SOURCE_DIR}/lib/ombrett.map
                    -Wl,--as-needed -Wl,--no-undefined)
set_target_properties(ombrett_shared PROPERTIES OUTPUT_NAME ombrett VERSION ${OMBRETT_ABI_VERSION}.4.0
                                                SOVERSION ${OMBRETT_ABI_VERSION}
                                                LINK_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/lib/ombrett.map)

# The static library holds the engine's objects too, so that a program
# links it alone: the API's archive and the engine's (lib/) merged into one.
add_library(ombrett_api_part STATIC $<TARGET_OBJECTS:ombrett_api_objects>)
set(OMBRETT_STATIC ${CMAKE_CURRENT_BINARY_DIR}/libombrett.a)
file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/libombrett.mri CONTENT
"create ${OMBRETT_STATIC}
addlib $<TARGET_FILE:ombrett_api_part>
addlib $<TARGET_FILE:ombrett_engine>
save
end
")
add_custom_command(OUTPUT ${OMBRETT_STATIC}
  COMMAND ${CMAKE_COMMAND} -E rm -f ${OMBRETT_STATIC}
  COMMAND ${CMAKE_AR} -M < ${CMAKE_CURRENT_BINARY_DIR}/libombrett.mri
  DEPENDS ombrett_api_part ombrett_engine ${CMAKE_CURRENT_BINARY_DIR}/libombrett.mri
  VERBATIM)
add_custom_target(ombrett_static ALL DEPENDS ${OMBRETT_STATIC})
add_library(ombrett_static_library STATIC IMPORTED GLOBAL)
set_target_properties(ombrett_static_library PROPERTIES IMPORTED_LOCATION ${OMBRETT_STATIC}
                                                        INTERFACE_INCLUDE_DIRECTORIES ${CMAKE_CURRENT_SOURCE_DIR}/include
                                                        INTERFACE_LINK_LIBRARIES "stdc++;m;Threads::Threads")
add_dependencies(ombrett_static_library ombrett_static)

# The prefix found from where ombrett.pc lies, so that the same file serves
# `make install` under any PREFIX and the package under /usr.
file(RELATIVE_PATH OMBRETT_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" OMBRETT_PC_TO_PREFIX ${OMBRETT_PC_TO_PREFIX})
configure_file(lib/ombrett.pc.in ombrett.pc @ONLY)
# A shared library is not run: mode 644, as Debian installs one.
install(TARGETS ombrett_shared LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES ${OMBRETT_STATIC} DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES include/ombrett.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/ombrett.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
