# The sandbox runtime: start, stop, uninstall and start-all of applications in
# runtime modes 0 and 1, and their endpoints.
target_sources(nbrouter PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/app_fs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/app_paths.cpp
  ${CMAKE_CURRENT_LIST_DIR}/handlers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/launch_plan.cpp
  ${CMAKE_CURRENT_LIST_DIR}/launcher_proof.cpp
  ${CMAKE_CURRENT_LIST_DIR}/proc_info.cpp
  ${CMAKE_CURRENT_LIST_DIR}/runs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/start.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stop.cpp
)
target_sources(nb-router-tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/app_fs_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/handlers_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hostile_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/launch_plan_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lifecycle_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/proc_info_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/process_search_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/testing/isolated.cpp
  ${CMAKE_CURRENT_LIST_DIR}/testing/world.cpp
)

add_executable(bench-sandbox-start ${CMAKE_CURRENT_LIST_DIR}/../../bench/sandbox/start.cpp
  ${CMAKE_CURRENT_LIST_DIR}/testing/isolated.cpp
  ${CMAKE_CURRENT_LIST_DIR}/testing/world.cpp)
target_link_libraries(bench-sandbox-start PRIVATE nbrouter)
target_compile_definitions(bench-sandbox-start PRIVATE NB_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
