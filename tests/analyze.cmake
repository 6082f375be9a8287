# analyze_tests: defined once its module lands
