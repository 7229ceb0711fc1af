# Upload benchmark: 200 files of 26 KB through the queue with four workers
# against the same files sent one curl call at a time, both to the loopback
# FTPS test server of tests/ftps. It listens on port 21, so run it inside
# tools/isolate:
#   tools/isolate build/bench/upload_queue_bench [FILES] [KB]
if(TARGET tessaplon_upload)
  add_executable(upload_queue_bench ${CMAKE_CURRENT_LIST_DIR}/upload_queue.cpp)
  target_include_directories(upload_queue_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/ftps)
  target_compile_definitions(upload_queue_bench PRIVATE QWZ_SOURCE_DIR_FALLBACK="${PROJECT_SOURCE_DIR}")
  target_link_libraries(upload_queue_bench PRIVATE tessaplon_upload)
  set_target_properties(upload_queue_bench PROPERTIES
    AUTOMOC ON RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endif()
