# controls_tests: the operator's live controls: the overrides they make, the keys and OSC messages
# that carry them, the config file and the device matching of the live commands.
add_executable(controls_tests
    test_overrides.cpp
    test_controls.cpp)
target_link_libraries(controls_tests PRIVATE velm_cli PkgConfig::LIBLO test_support
    GTest::gtest GTest::gtest_main metrivox_settings)
gtest_discover_tests(controls_tests DISCOVERY_TIMEOUT 60)
