# Foundations every other area builds on: settings store and directories,
# protected FTP password, log, archive of download files, legacy migration.
find_package(OpenSSL REQUIRED)

# Where the earlier generation of the program left its data. Compiled in;
# tests point QWZ_MIGRATION_SOURCE (environment) at a folder of their own.
set(QWZ_MIGRATION_SOURCE "/var/opt/QWZ_Migration" CACHE PATH
  "Folder holding the legacy archive and config.conf to migrate")

add_library(tessaplon_base STATIC
  ${CMAKE_CURRENT_LIST_DIR}/Config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Config.h
  ${CMAKE_CURRENT_LIST_DIR}/Log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Log.h
  ${CMAKE_CURRENT_LIST_DIR}/Archive.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Archive.h
  ${CMAKE_CURRENT_LIST_DIR}/Migration.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Migration.h
  ${CMAKE_CURRENT_LIST_DIR}/Autostart.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Autostart.h
  ${CMAKE_CURRENT_LIST_DIR}/platform/DataProtection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/platform/DataProtection.h
  ${CMAKE_CURRENT_LIST_DIR}/platform/PrivateFiles.cpp
  ${CMAKE_CURRENT_LIST_DIR}/platform/PrivateFiles.h)
target_include_directories(tessaplon_base PUBLIC
  ${CMAKE_CURRENT_LIST_DIR}
  ${CMAKE_CURRENT_LIST_DIR}/platform)
target_compile_definitions(tessaplon_base PRIVATE
  QWZ_MIGRATION_SOURCE="${QWZ_MIGRATION_SOURCE}")
# Log lines read "unknown(0):" also from code outside app/ that logs
# through this library's handler (the tests).
target_compile_definitions(tessaplon_base PUBLIC QT_NO_MESSAGELOGCONTEXT)
# qwzcard for the driver identification that names archive files.
target_link_libraries(tessaplon_base PUBLIC Qt6::Core qwzcard PRIVATE OpenSSL::Crypto)
