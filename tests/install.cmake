# The program as users get it: installed into a temporary prefix (the binary runs; the man page,
# the completions and the documents are in place and name every option), and as a Debian package
# (its file list and its Depends). Label `install`: ctest --preset dev -L install.
add_test(NAME install.prefix
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/install/test_install.sh ${PROJECT_BINARY_DIR}
        ${PROJECT_VERSION} $<IF:$<BOOL:${METRIVOX_MAN_PAGE}>,man,no-man>)
add_test(NAME install.debian_package
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/install/test_package.sh ${PROJECT_BINARY_DIR}
        ${PROJECT_VERSION} $<IF:$<BOOL:${METRIVOX_MAN_PAGE}>,man,no-man>)
# Both install from the same build tree: one at a time.
set_tests_properties(install.prefix install.debian_package PROPERTIES LABELS install TIMEOUT 120
    RESOURCE_LOCK install_from_build_tree)
