# plugin_tests: the plug-in, the host stand-in, the capture seam (scripted and replay devices),
# and OpenAL Soft end to end against a private sound server that the tests start themselves.
add_executable(plugin_tests
    support/ScriptedDevice.h
    support/PulseServer.h support/PulseServer.cpp
    test_capture.cpp
    test_frame_cycle.cpp
    test_host.cpp
    test_openal_e2e.cpp)
target_link_libraries(plugin_tests PRIVATE host_driver velm_plugin audio_seam test_support
    GTest::gtest metrivox_settings)
# test_openal_e2e.cpp holds main(): it also runs the OpenAL child scenarios in their own processes.
gtest_discover_tests(plugin_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS plugin TIMEOUT 60)
