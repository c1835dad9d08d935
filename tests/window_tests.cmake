find_package(Qt6 REQUIRED COMPONENTS Widgets Test)

add_executable(window_tests window_test.cpp)
set_target_properties(window_tests PROPERTIES AUTOMOC ON)
# Qt6::GuiPrivate: the tests send the window system's own close request, as the platform does.
target_link_libraries(window_tests PRIVATE ori_transfer_window Qt6::Test Qt6::GuiPrivate project_options)
if(NOT WIN32)
    # "Show in Folder" asked of a file manager on a session bus of the tests' own.
    find_package(Qt6 REQUIRED COMPONENTS DBus)
    target_link_libraries(window_tests PRIVATE Qt6::DBus)
    # The close request sent through a real X server, on a virtual display.
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb)
    find_program(XVFB_RUN xvfb-run REQUIRED)
    target_link_libraries(window_tests PRIVATE PkgConfig::XCB)
    target_compile_definitions(window_tests PRIVATE ORI_TEST_X11)
endif()

if(WIN32)
    # Under Wine: a headless platform, and results written to a file, since Qt Test prints
    # nothing to a redirected console there.
    include(${PROJECT_SOURCE_DIR}/cmake/windows_runtime.cmake)
    ori_runtime_beside(window_tests ".|Qt6::Test" "platforms|Qt6::QOffscreenIntegrationPlugin,Qt6::QMinimalIntegrationPlugin")
    add_test(NAME window_tests
             COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/wine-qtest.sh $<TARGET_FILE:window_tests>)
else()
    add_test(NAME window_tests COMMAND window_tests)
    # Offscreen, Qt's own dialogs, no desktop theme: the same on every machine, with no display.
    set_tests_properties(window_tests PROPERTIES
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QT_QPA_PLATFORMTHEME=;QT_QUICK_BACKEND=software")
endif()
set_tests_properties(window_tests PROPERTIES TIMEOUT 300)

if(NOT WIN32)
    # The boxes and the file dialog again on a screen of 1280 × 1024, as users have.
    set(screen_config ${CMAKE_CURRENT_BINARY_DIR}/screen-1280x1024.json)
    file(WRITE ${screen_config}
         "{ \"screens\": [ { \"name\": \"wide\", \"x\": 0, \"y\": 0, \"width\": 1280, \"height\": 1024, "
         "\"logicalDpi\": 96, \"logicalBaseDpi\": 96, \"dpr\": 1 } ] }\n")
    add_test(NAME window_tests_screen_1280x1024
             COMMAND window_tests boxes_show_long_names_whole file_dialog_shows_names_sizes_and_dates_whole
                     complete_offers_the_folder_and_says_mod_equals_ori)
    set_tests_properties(window_tests_screen_1280x1024 PROPERTIES TIMEOUT 300 ENVIRONMENT
        "QT_QPA_PLATFORM=offscreen:configfile=${screen_config};QT_QPA_PLATFORMTHEME=;QT_QUICK_BACKEND=software")
    # And on a small screen of 640 × 480 (a netbook, a remote session): a box that wraps a long
    # name grows after it is placed, and must still end on the screen.
    set(small_screen_config ${CMAKE_CURRENT_BINARY_DIR}/screen-640x480.json)
    file(WRITE ${small_screen_config}
         "{ \"screens\": [ { \"name\": \"small\", \"x\": 0, \"y\": 0, \"width\": 640, \"height\": 480, "
         "\"logicalDpi\": 96, \"logicalBaseDpi\": 96, \"dpr\": 1 } ] }\n")
    add_test(NAME window_tests_screen_640x480
             COMMAND window_tests boxes_show_long_names_whole file_dialog_shows_names_sizes_and_dates_whole
                     complete_offers_the_folder_and_says_mod_equals_ori details_read_like_a_page)
    set_tests_properties(window_tests_screen_640x480 PROPERTIES TIMEOUT 300 ENVIRONMENT
        "QT_QPA_PLATFORM=offscreen:configfile=${small_screen_config};QT_QPA_PLATFORMTHEME=;QT_QUICK_BACKEND=software")
    # Closing during work as the window system asks it: WM_DELETE_WINDOW through an X server.
    add_test(NAME window_tests_x11_close
             COMMAND ${XVFB_RUN} -a -s "-screen 0 1280x1024x24" $<TARGET_FILE:window_tests>
                     window_system_close_request_stops_the_work)
    set_tests_properties(window_tests_x11_close PROPERTIES TIMEOUT 300 ENVIRONMENT
        "QT_QPA_PLATFORM=xcb;QT_QPA_PLATFORMTHEME=;QT_QUICK_BACKEND=software")
endif()

if(NOT WIN32)
    # The window tests again under font sets Debian desktops commonly carry, each alone: a
    # fontconfig file of the test's own lists only the set's folders (the system's rules for
    # generic families still apply). A layout that holds only with the machine's fonts shows
    # here. scripts/install-deps.sh installs the sets; one that is missing fails, not passes.
    function(ori_window_tests_with_fonts set_name)
        set(dir ${CMAKE_CURRENT_BINARY_DIR}/fonts-${set_name})
        set(folders "")
        set(missing "")
        foreach(folder ${ARGN})
            string(APPEND folders "  <dir>${folder}</dir>\n")
            if(NOT IS_DIRECTORY ${folder})
                list(APPEND missing ${folder})
            endif()
        endforeach()
        file(WRITE ${dir}/fonts.conf
             "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n<fontconfig>\n"
             "${folders}  <include ignore_missing=\"yes\">/etc/fonts/conf.d</include>\n"
             "  <cachedir>${dir}/cache</cachedir>\n</fontconfig>\n")
        set(test window_tests_fonts_${set_name})
        if(missing)
            add_test(NAME ${test} COMMAND sh -c "echo \"$0: not found; scripts/install-deps.sh installs it\" >&2; exit 1" "${missing}")
        else()
            add_test(NAME ${test} COMMAND window_tests)
            set_tests_properties(${test} PROPERTIES ENVIRONMENT
                "QT_QPA_PLATFORM=offscreen;QT_QPA_PLATFORMTHEME=;QT_QUICK_BACKEND=software;FONTCONFIG_FILE=${dir}/fonts.conf;ORI_TEST_FONT_SET=${set_name}")
        endif()
        set_tests_properties(${test} PROPERTIES TIMEOUT 300)
    endfunction()
    ori_window_tests_with_fonts(Noto /usr/share/fonts/truetype/noto)
    ori_window_tests_with_fonts(Liberation /usr/share/fonts/truetype/liberation2)
    ori_window_tests_with_fonts(DejaVu /usr/share/fonts/truetype/dejavu)
endif()

add_executable(window-snapshot window_snapshot.cpp)
target_link_libraries(window-snapshot PRIVATE ori_transfer_window Qt6::Test project_options)

if(NOT WIN32)
    # The desktop entry and the metadata as the desktop and software centres read them.
    find_program(DESKTOP_FILE_VALIDATE desktop-file-validate REQUIRED)
    find_program(APPSTREAMCLI appstreamcli REQUIRED)
    set(desktop_dir ${PROJECT_SOURCE_DIR}/app/desktop)
    add_test(NAME desktop_entry_valid COMMAND ${DESKTOP_FILE_VALIDATE} ${desktop_dir}/com.quorvel.OriTransfer.desktop)
    add_test(NAME metainfo_valid
             COMMAND ${APPSTREAMCLI} validate --no-net --pedantic ${desktop_dir}/com.quorvel.OriTransfer.metainfo.xml)
endif()
