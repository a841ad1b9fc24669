# Installation: the zilk program, and for programs that embed the engine its
# library, the public headers (include/zilk/), a CMake package
# (find_package(zilk CONFIG) gives zilk::engine) and a pkg-config module
# (zilk). Everything installed is relocatable: `cmake --install build
# --prefix P` may pick any prefix.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The installed engine library is one archive of the engine, ingest, store
# and core objects, so a consumer links a single library whose own
# dependencies are system ones only: simdjson, msgpuck's static library and
# threads (Boost is header-only and stays behind the public header).
add_library(zilk_engine_dist STATIC $<TARGET_OBJECTS:zilk_engine> $<TARGET_OBJECTS:zilk_ingest>
                                    $<TARGET_OBJECTS:zilk_store> $<TARGET_OBJECTS:zilk_core>)
set_target_properties(zilk_engine_dist PROPERTIES
  OUTPUT_NAME zilk_engine
  EXPORT_NAME engine
  LINKER_LANGUAGE CXX
  ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/dist)
target_include_directories(zilk_engine_dist INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_compile_features(zilk_engine_dist INTERFACE cxx_std_20)
target_link_libraries(zilk_engine_dist INTERFACE simdjson::simdjson ${MSGPUCK_LIBRARY} Threads::Threads)
# An instrumented build's objects need the sanitizer runtime in the program.
set(zilk_dist_link_options "")
if(ZILK_SANITIZE)
  set(zilk_dist_link_options -fsanitize=address,undefined)
elseif(ZILK_TSAN)
  set(zilk_dist_link_options -fsanitize=thread)
endif()
target_link_options(zilk_engine_dist INTERFACE ${zilk_dist_link_options})

install(TARGETS zilk RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS zilk_engine_dist EXPORT zilkTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/include/zilk DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(zilk_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/zilk)
install(EXPORT zilkTargets NAMESPACE zilk:: DESTINATION ${zilk_cmake_dir})
configure_package_config_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/zilkConfig.cmake.in
                              ${CMAKE_CURRENT_BINARY_DIR}/zilkConfig.cmake
                              INSTALL_DESTINATION ${zilk_cmake_dir})
# 0.x: a minor version may change the embedding API.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/zilkConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/zilkConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/zilkConfigVersion.cmake
        DESTINATION ${zilk_cmake_dir})

# zilk.pc finds the prefix from its own place (pkg-config's pcfiledir), so
# it stays right whatever prefix the install is given.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  message(FATAL_ERROR "zilk.pc needs a relative CMAKE_INSTALL_LIBDIR, got ${CMAKE_INSTALL_LIBDIR}")
endif()
string(REGEX REPLACE "[^/]+" ".." ZILK_PC_TO_PREFIX "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
list(JOIN zilk_dist_link_options " " ZILK_PC_LIBS)
string(APPEND ZILK_PC_LIBS " -lsimdjson ${MSGPUCK_LIBRARY} -pthread")
string(STRIP "${ZILK_PC_LIBS}" ZILK_PC_LIBS)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/zilk.pc.in ${CMAKE_CURRENT_BINARY_DIR}/zilk.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/zilk.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The Python client (package `zilk`, pure Python), where the interpreter the
# build found looks for packages under the prefix: lib/python3.X/site-packages
# (for PREFIX=$HOME/.local, the user's own site directory).
find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND)
  set(ZILK_PYTHON_DIR "lib/python${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}/site-packages"
      CACHE STRING "Where under the prefix the Python client is installed")
  install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/clients/python/zilk DESTINATION ${ZILK_PYTHON_DIR}
          FILES_MATCHING PATTERN "*.py")
endif()
