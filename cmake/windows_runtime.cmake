# What a Windows program built here needs beside it: Qt's DLLs, the plugins in Qt's own
# deployment layout, and MinGW's runtime. Used for the shipped folder and for running the
# programs from the build tree under Wine.

set(ori_mingw_runtime)
foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                    OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${found}" OR NOT EXISTS "${found}")
        message(FATAL_ERROR "MinGW runtime ${dll} not found (compiler said '${found}')")
    endif()
    get_filename_component(found "${found}" REALPATH)
    list(APPEND ori_mingw_runtime "${found}")
endforeach()

# Folder (relative to the program) -> Qt targets whose DLL goes there.
set(ori_qt_runtime_layout
    ".|Qt6::Core,Qt6::Gui,Qt6::Widgets"
    "platforms|Qt6::QWindowsIntegrationPlugin"
    "imageformats|Qt6::QICOPlugin")

# Copies everything `target` needs into its own folder after each build.
# Further arguments add entries of the same form, such as ".|Qt6::Test" for tests; with
# CORE_ONLY first, a program without a window gets only Qt Core and those entries.
function(ori_runtime_beside target)
    set(extra ${ARGN})
    set(layout ${ori_qt_runtime_layout})
    if(extra AND "${ARGV1}" STREQUAL "CORE_ONLY")
        list(POP_FRONT extra)
        set(layout ".|Qt6::Core")
    endif()
    list(APPEND layout ${extra})
    set(commands)
    foreach(dll ${ori_mingw_runtime})
        list(APPEND commands COMMAND ${CMAKE_COMMAND} -E copy_if_different ${dll} $<TARGET_FILE_DIR:${target}>)
    endforeach()
    foreach(entry ${layout})
        string(REPLACE "|" ";" parts "${entry}")
        list(GET parts 0 folder)
        list(GET parts 1 qt_targets)
        string(REPLACE "," ";" qt_targets "${qt_targets}")
        list(APPEND commands COMMAND ${CMAKE_COMMAND} -E make_directory $<TARGET_FILE_DIR:${target}>/${folder})
        foreach(qt ${qt_targets})
            list(APPEND commands COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:${qt}>
                 $<TARGET_FILE_DIR:${target}>/${folder})
        endforeach()
    endforeach()
    add_custom_command(TARGET ${target} POST_BUILD ${commands} VERBATIM)
endfunction()

# The same layout in the installed (and zipped) folder.
function(ori_install_runtime destination)
    install(FILES ${ori_mingw_runtime} DESTINATION ${destination})
    foreach(entry ${ori_qt_runtime_layout})
        string(REPLACE "|" ";" parts "${entry}")
        list(GET parts 0 folder)
        list(GET parts 1 qt_targets)
        string(REPLACE "," ";" qt_targets "${qt_targets}")
        foreach(qt ${qt_targets})
            install(FILES $<TARGET_FILE:${qt}> DESTINATION ${destination}/${folder})
        endforeach()
    endforeach()
endfunction()
