# Windows parts of the build, included from the top-level CMakeLists.txt
# when building for Windows (cmake/mingw-w64.cmake).

# The event log shows the service's events with the texts of the message
# table in the program (EventMessageFile names brellumproc.exe).
find_program(BRELLUM_WINDMC NAMES ${BRELLUM_WINDMC} x86_64-w64-mingw32-windmc windmc REQUIRED)
set(BRELLUM_MC ${CMAKE_SOURCE_DIR}/src/platform/messages.mc)
set(BRELLUM_MC_OUT ${CMAKE_BINARY_DIR}/messages)
add_custom_command(
  OUTPUT ${BRELLUM_MC_OUT}/messages.rc ${BRELLUM_MC_OUT}/messages.h
  COMMAND ${CMAKE_COMMAND} -E make_directory ${BRELLUM_MC_OUT}
  COMMAND ${BRELLUM_WINDMC} -h ${BRELLUM_MC_OUT} -r ${BRELLUM_MC_OUT} ${BRELLUM_MC}
  DEPENDS ${BRELLUM_MC}
  VERBATIM)
target_sources(brellumproc PRIVATE ${BRELLUM_MC_OUT}/messages.rc)
set_source_files_properties(${BRELLUM_MC_OUT}/messages.rc PROPERTIES GENERATED TRUE)
target_include_directories(brellumproc PRIVATE ${BRELLUM_MC_OUT})

# The installed tree is the zip's content: brellumproc.exe with the example
# product folder "Brellum" beside it.
install(TARGETS brellumproc RUNTIME DESTINATION .)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/packaging/example/Brellum DESTINATION .)
# "cmake --build build-win --target zip" writes build-win/brellum-win64.zip.
add_custom_target(zip
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${CMAKE_BINARY_DIR}/zip-root
  COMMAND ${CMAKE_COMMAND} --install ${CMAKE_BINARY_DIR} --prefix ${CMAKE_BINARY_DIR}/zip-root
  COMMAND ${CMAKE_COMMAND} -E chdir ${CMAKE_BINARY_DIR}/zip-root
          ${CMAKE_COMMAND} -E tar cf ${CMAKE_BINARY_DIR}/brellum-win64.zip --format=zip .
  DEPENDS brellumproc
  VERBATIM)

# Test programs run under wine, which shows this machine's "/" as drive Z:.
set(BRELLUM_TEST_SEPARATOR "\\\\")
string(REPLACE "/" "\\\\" BRELLUM_TEST_BINARY_DIR "Z:${CMAKE_BINARY_DIR}")
string(REPLACE "/" "\\\\" BRELLUM_TEST_SOURCE_DIR "Z:${CMAKE_SOURCE_DIR}")

# GoogleTest built from Debian's source package (googletest) with the cross
# compiler.
function(brellum_cross_gtest)
  set(BRELLUM_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for the cross build")
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${BRELLUM_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  if(NOT TARGET GTest::gtest)
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
endfunction()
