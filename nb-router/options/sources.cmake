# Application options: option.json, the environment file and /api/options.
target_sources(nbrouter PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/app_options.cpp
  ${CMAKE_CURRENT_LIST_DIR}/env_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/handlers.cpp
)
target_sources(nb-router-tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/app_options_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/env_file_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/handlers_test.cpp
)
