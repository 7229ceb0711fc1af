# Settings dialog: needs the widgets and the login test of the upload area.
if(NOT TARGET tessaplon_upload)
  return()
endif()
add_library(tessaplon_settings STATIC
  ${CMAKE_CURRENT_LIST_DIR}/Settings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Settings.h
  ${CMAKE_CURRENT_LIST_DIR}/forms/settings.ui)
target_include_directories(tessaplon_settings PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tessaplon_settings PUBLIC tessaplon_base tessaplon_upload Qt6::Widgets)
