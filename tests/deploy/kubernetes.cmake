# The Kubernetes manifests (deploy/kubernetes): schema, policies, and every
# command line through `tolvex ... --check`. Needs node and the pinned npm
# packages of tests/deploy, which scripts/install-deps.sh installs.
find_program(TOLVEX_NODE NAMES node nodejs)
if(TOLVEX_NODE)
  add_test(NAME deploy_kubernetes
           COMMAND ${TOLVEX_NODE} ${CMAKE_SOURCE_DIR}/tests/deploy/kubernetes_test.mjs
                   $<TARGET_FILE:tolvex>)
else()
  add_test(NAME deploy_kubernetes
           COMMAND sh -c "echo 'node not found: run scripts/install-deps.sh' >&2; exit 1")
endif()
set_tests_properties(deploy_kubernetes PROPERTIES TIMEOUT 120)
