find_package(Qt6 REQUIRED COMPONENTS Widgets Test)

add_executable(window_tests window_test.cpp)
set_target_properties(window_tests PROPERTIES AUTOMOC ON)
target_link_libraries(window_tests PRIVATE ori_transfer_window Qt6::Test project_options)
add_test(NAME window_tests COMMAND window_tests)
# Offscreen, Qt's own dialogs, no desktop theme: the same on every machine, with no display.
set_tests_properties(window_tests PROPERTIES TIMEOUT 300
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QT_QPA_PLATFORMTHEME=;QT_QUICK_BACKEND=software")

add_executable(window-snapshot window_snapshot.cpp)
target_link_libraries(window-snapshot PRIVATE ori_transfer_window Qt6::Test project_options)
