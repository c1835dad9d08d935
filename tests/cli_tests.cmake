find_package(Qt6 REQUIRED COMPONENTS Core Test)

# Runs the real ori-transfer-cli (found beside the test, in ../cli) with a table of arguments.
add_executable(cli_tests cli_test.cpp)
set_target_properties(cli_tests PROPERTIES AUTOMOC ON)
target_link_libraries(cli_tests PRIVATE Qt6::Core Qt6::Test project_options)
add_dependencies(cli_tests ori-transfer-cli)
target_compile_definitions(cli_tests PRIVATE ORI_VERSION="${ORI_VERSION}")

if(WIN32)
    include(${PROJECT_SOURCE_DIR}/cmake/windows_runtime.cmake)
    ori_runtime_beside(cli_tests CORE_ONLY ".|Qt6::Test")
    add_test(NAME cli_tests COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/wine-qtest.sh --console $<TARGET_FILE:cli_tests>)
else()
    add_test(NAME cli_tests COMMAND cli_tests)
    # The manual page as man and the whatis database read it.
    find_program(MAN_PROGRAM man REQUIRED)
    find_program(LEXGROG lexgrog REQUIRED)
    add_test(NAME cli_manual_page
             COMMAND sh -c "test -z \"$(${MAN_PROGRAM} --warnings -l \"$1\" 2>&1 >/dev/null)\" && ${LEXGROG} \"$1\""
                     sh ${PROJECT_SOURCE_DIR}/cli/ori-transfer-cli.1)
endif()
set_tests_properties(cli_tests PROPERTIES TIMEOUT 300)

if(NOT WIN32)
    # The batch in this process, with the file code's hook acting between its saves.
    add_executable(batch_run_tests batch_run_posix_test.cpp hostile_batch_posix_test.cpp)
    target_link_libraries(batch_run_tests PRIVATE ori_batch GTest::gtest GTest::gtest_main project_options)
    add_test(NAME batch_run_tests COMMAND batch_run_tests)
    set_tests_properties(batch_run_tests PROPERTIES TIMEOUT 300)
endif()
