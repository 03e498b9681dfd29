# Package archives: unpacking, the manifest, the permission tiers and the
# signature check against the app market's key.
target_sources(nbrouter PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/manifest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/permissions.cpp
)

target_sources(nb-router-tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/manifest_test.cpp
)
