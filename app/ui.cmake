# Main window, card watcher, tray icon, the process list of the start-up and
# the program `tessaplon` itself.

set(QWZ_SUPPORT_CONTACT "support@qwz-software.de" CACHE STRING
  "Support contact shown in the About box")
set(QWZ_ORGANIZATION_DOMAIN "qwz-software.de" CACHE STRING
  "Organisation domain of the program")

add_library(tessaplon_ui STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/MainWindow.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/MainWindow.h
  ${CMAKE_CURRENT_SOURCE_DIR}/CardWatcher.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/CardWatcher.h
  ${CMAKE_CURRENT_SOURCE_DIR}/TrayIcon.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/TrayIcon.h
  ${CMAKE_CURRENT_SOURCE_DIR}/QtTranslation.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/QtTranslation.h
  ${CMAKE_CURRENT_SOURCE_DIR}/platform/ProcessList.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/platform/ProcessList.h
  ${CMAKE_CURRENT_SOURCE_DIR}/forms/mainwindow.ui
  ${CMAKE_CURRENT_SOURCE_DIR}/resources/app.qrc)
target_include_directories(tessaplon_ui PUBLIC
  ${PROJECT_SOURCE_DIR}/app
  ${PROJECT_SOURCE_DIR}/app/platform)
target_compile_definitions(tessaplon_ui PRIVATE
  QWZ_SUPPORT_CONTACT="${QWZ_SUPPORT_CONTACT}")
target_link_libraries(tessaplon_ui PUBLIC
  tessaplon_base qwzcard Qt6::Core Qt6::Gui Qt6::Widgets Qt6::Network Qt6::Svg)

# The other areas arrive one by one; what is not there yet leaves a marked
# gap in the window (see the QWZ_HAVE_* blocks).
foreach(area upload evaluation evaluation_ui update settings)
  if(TARGET tessaplon_${area})
    string(TOUPPER ${area} AREA)
    target_compile_definitions(tessaplon_ui PUBLIC QWZ_HAVE_${AREA})
    target_link_libraries(tessaplon_ui PUBLIC tessaplon_${area})
  endif()
endforeach()
if(TARGET tessaplon_upload)
  get_target_property(upload_sources tessaplon_upload SOURCES)
  if(upload_sources MATCHES "AutoUploader\\.cpp")
    target_compile_definitions(tessaplon_ui PUBLIC QWZ_HAVE_AUTOUPLOADER)
  endif()
endif()
if(TARGET tessaplon_update AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/RemoteSupport.h)
  target_compile_definitions(tessaplon_ui PUBLIC QWZ_HAVE_REMOTE_SUPPORT)
endif()

add_executable(tessaplon ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
target_compile_definitions(tessaplon PRIVATE
  QWZ_ORGANIZATION_DOMAIN="${QWZ_ORGANIZATION_DOMAIN}")
target_link_libraries(tessaplon PRIVATE tessaplon_ui)
