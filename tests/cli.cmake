# cli_tests: the command-line program's pieces and the command line in this process (runCli with
# string streams; the live loop on virtual time; OSC received by liblo on loopback). The groove's
# detector-input test uses the transform header only, so it does not wait on the detector's build.
add_executable(cli_tests
    test_groove.cpp
    test_level.cpp
    test_events.cpp
    test_cli_helpers.h
    test_cli.cpp
    test_cli_osc.cpp)
target_include_directories(cli_tests PRIVATE
    $<TARGET_PROPERTY:metrivox_core,INTERFACE_INCLUDE_DIRECTORIES>)
target_link_libraries(cli_tests PRIVATE velm_cli PkgConfig::LIBLO test_support
    GTest::gtest GTest::gtest_main metrivox_settings)
gtest_discover_tests(cli_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 60)

# cli_process_tests: velm-metrivox itself as a child process: against a private PulseAudio server
# (listen, a server killed and started again, no server, a server that is frozen and thawed, the
# program paused), its capture worker on that server, under a pseudo-terminal (demo's status line,
# analyze's progress bar on files it writes), and feeding oscdump; analyze with its output in a
# file, interrupted, or on a full disk.
add_executable(cli_process_tests
    support/PulseServer.h support/PulseServer.cpp
    test_capture_worker.cpp
    test_cli_e2e.cpp
    test_terminal.cpp
    test_analyze_process.cpp)
target_include_directories(cli_process_tests PRIVATE
    $<TARGET_PROPERTY:metrivox_core,INTERFACE_INCLUDE_DIRECTORIES>)
target_compile_definitions(cli_process_tests PRIVATE
    VELM_METRIVOX_PROGRAM="$<TARGET_FILE:velm-metrivox>")
add_dependencies(cli_process_tests velm-metrivox)
target_link_libraries(cli_process_tests PRIVATE velm_cli test_support PkgConfig::SNDFILE
    nlohmann_json::nlohmann_json GTest::gtest GTest::gtest_main metrivox_settings)
# Each runs in real time: it takes two of ctest's job slots so that parallel tests do not starve it.
gtest_discover_tests(cli_process_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 60 PROCESSORS 2)
