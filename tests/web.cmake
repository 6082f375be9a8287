# web_tests: the web page's server on loopback: routes, the token, the rebinding guard, many event
# streams, a browser that stops reading, slow and silent clients, bounded bodies, malformed
# requests, the request reader and a bounded flood (cpp-httplib's client and raw sockets).
add_executable(web_tests
    test_web.cpp)
target_link_libraries(web_tests PRIVATE velm_cli PkgConfig::HTTPLIB test_support
    nlohmann_json::nlohmann_json GTest::gtest GTest::gtest_main metrivox_settings)
gtest_discover_tests(web_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)

# web_browser: the page in Debian's chromium, headless, driven by playwright-core (tests/web, set
# up by `npm ci`), against the demo. Skipped, with the reason, where node, chromium or
# playwright-core is missing. Its screenshots go to web-shots/ in the build tree.
find_program(METRIVOX_NODE node)
if(METRIVOX_NODE)
    add_test(NAME web_browser
        COMMAND ${METRIVOX_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/web/page.test.mjs
            $<TARGET_FILE:velm-metrivox> ${CMAKE_CURRENT_BINARY_DIR}/web-shots)
    set_tests_properties(web_browser PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 180 PROCESSORS 2)
else()
    add_test(NAME web_browser COMMAND ${CMAKE_COMMAND} -E echo "SKIP: node is not installed")
    set_tests_properties(web_browser PROPERTIES SKIP_REGULAR_EXPRESSION "SKIP:")
endif()
