# Tests of the install rules and the package (included by CMakeLists.txt).
find_package(Python3 COMPONENTS Interpreter REQUIRED)

set(_mpi_args)
if(TARGET talven-l-mpi)
  set(_mpi_args --mpi $<TARGET_FILE:talven-l-mpi>
                --mpi-manpage ${PROJECT_SOURCE_DIR}/src/mpi/talven-l-mpi.1.in)
endif()
# Every option of every command's --help is in the completion script (what
# it offers, run in bash) and in the manual page.
add_test(NAME packaging_options_documented
         COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/tests/check_options.py
                 --talven-l $<TARGET_FILE:talven-l>
                 --completion ${PROJECT_SOURCE_DIR}/src/cli/talven-l.bash-completion
                 --manpage ${PROJECT_SOURCE_DIR}/src/cli/talven-l.1.in
                 ${_mpi_args})
# Open MPI keeps some memory to the end: no leak report under the sanitizers.
set_tests_properties(packaging_options_documented PROPERTIES
                     ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")


set(_gui 0)
if(TALVEN_BUILD_GUI)
  set(_gui 1)
endif()
set(_mpi 0)
if(TARGET talven-l-mpi)
  set(_mpi 1)
endif()
# Off in the Release and sanitizer suites, whose builds are not the ones
# installed or packaged (a sanitizer's instrumentation also keeps source
# paths that --strip leaves).
option(TALVEN_PACKAGE_TESTS "Check the install and the Debian package in the test suite" ON)
if(TALVEN_PACKAGE_TESTS)
  # cmake --install into a DESTDIR under another prefix: every file in
  # place, nothing naming the source or build folder, the plugin's zip
  # finding the prefix.
  add_test(NAME packaging_install_destdir
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/check_install.sh
                   ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR} ${PROJECT_VERSION} ${_gui} ${_mpi})
  set_tests_properties(packaging_install_destdir PROPERTIES TIMEOUT 600)
  # The Debian package, built and checked without installing it: control
  # fields, contents (the same list as a DESTDIR install), lintian, and the
  # demo run from the extracted package.
  add_test(NAME packaging_debian_package
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/check_deb.sh
                   ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR} ${PROJECT_VERSION} ${_gui} ${_mpi})
  set_tests_properties(packaging_debian_package PROPERTIES TIMEOUT 1800)
endif()
