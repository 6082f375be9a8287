# controls_tests: the operator's live controls: the overrides they make, the keys and OSC messages
# that carry them, the config file and the device matching of the live commands.
add_executable(controls_tests
    test_overrides.cpp
    test_controls.cpp
    test_device_choice.cpp
    test_config.cpp
    test_controls_session.cpp)
target_link_libraries(controls_tests PRIVATE velm_cli PkgConfig::LIBLO test_support
    GTest::gtest GTest::gtest_main metrivox_settings)
gtest_discover_tests(controls_tests DISCOVERY_TIMEOUT 60)

# controls_process_tests: velm-metrivox as a child process: the demo under a pseudo-terminal,
# steered by keys typed there and by OSC messages from a liblo sender; listen's start of a show
# (device numbers and parts of names, --wait) against a private PulseAudio server.
add_executable(controls_process_tests
    support/PtyProgram.h
    support/PulseServer.h support/PulseServer.cpp
    test_controls_e2e.cpp
    test_start_e2e.cpp)
target_compile_definitions(controls_process_tests PRIVATE
    VELM_METRIVOX_PROGRAM="$<TARGET_FILE:velm-metrivox>")
add_dependencies(controls_process_tests velm-metrivox)
target_link_libraries(controls_process_tests PRIVATE test_support PkgConfig::LIBLO
    nlohmann_json::nlohmann_json GTest::gtest GTest::gtest_main metrivox_settings)
# Each runs in real time: it takes two of ctest's job slots so that parallel tests do not starve it.
gtest_discover_tests(controls_process_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 60 PROCESSORS 2)
