# The panel page and the system information: tests and the page benchmark.
# (panel.cpp itself is part of the daemon library's own source list.)
target_sources(nb-router-tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/panel_test.cpp
)

add_executable(bench-panel-render ${CMAKE_CURRENT_LIST_DIR}/../../bench/panel/render.cpp)
target_link_libraries(bench-panel-render PRIVATE nbrouter)
