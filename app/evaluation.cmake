# Evaluation: the local web server with the embedded evaluation page, and the
# dialog that picks the archive file to evaluate.

# The parsing service that the page sends the download file to. Baked into
# the page at configure time.
set(QWZ_DDD_PARSER_URL "https://ddd-parser.qwz.de" CACHE STRING
  "HTTPS address (scheme, host and optional port) of the DDD parsing service; the page posts to its path /json")
if(NOT QWZ_DDD_PARSER_URL MATCHES "^https://[A-Za-z0-9.-]+(:[0-9]+)?$")
  message(FATAL_ERROR "QWZ_DDD_PARSER_URL must be https://host[:port] without a path, got \"${QWZ_DDD_PARSER_URL}\"")
endif()

set(QWZ_D3_SOURCE ${PROJECT_SOURCE_DIR}/node_modules/d3/dist/d3.min.js)
if(NOT EXISTS ${QWZ_D3_SOURCE})
  message(FATAL_ERROR "D3 is missing (${QWZ_D3_SOURCE}): run tools/setup")
endif()

set(QWZ_EVAL_STATIC_SRC ${CMAKE_CURRENT_SOURCE_DIR}/resources/static)
set(QWZ_EVAL_GEN ${CMAKE_CURRENT_BINARY_DIR}/evaluation_resources)

# The page with the service's address filled in.
configure_file(${QWZ_EVAL_STATIC_SRC}/index.html.in ${QWZ_EVAL_GEN}/static/index.html @ONLY)

# D3 is copied at build time, so a new npm install is picked up.
add_custom_command(
  OUTPUT ${QWZ_EVAL_GEN}/static/js/package/dist/d3.js
  COMMAND ${CMAKE_COMMAND} -E copy ${QWZ_D3_SOURCE} ${QWZ_EVAL_GEN}/static/js/package/dist/d3.js
  DEPENDS ${QWZ_D3_SOURCE}
  COMMENT "Copying D3 into the evaluation page")

file(GLOB_RECURSE QWZ_EVAL_STATIC_FILES CONFIGURE_DEPENDS
  RELATIVE ${QWZ_EVAL_STATIC_SRC} ${QWZ_EVAL_STATIC_SRC}/*)
list(REMOVE_ITEM QWZ_EVAL_STATIC_FILES index.html.in)
list(SORT QWZ_EVAL_STATIC_FILES)

set(qrc "<!DOCTYPE RCC><RCC version=\"1.0\">\n<qresource prefix=\"/\">\n")
set(QWZ_EVAL_RESOURCE_DEPS)
foreach(f IN LISTS QWZ_EVAL_STATIC_FILES)
  string(APPEND qrc "  <file alias=\"static/${f}\">${QWZ_EVAL_STATIC_SRC}/${f}</file>\n")
  list(APPEND QWZ_EVAL_RESOURCE_DEPS ${QWZ_EVAL_STATIC_SRC}/${f})
endforeach()
foreach(f index.html js/package/dist/d3.js)
  string(APPEND qrc "  <file alias=\"static/${f}\">${QWZ_EVAL_GEN}/static/${f}</file>\n")
  list(APPEND QWZ_EVAL_RESOURCE_DEPS ${QWZ_EVAL_GEN}/static/${f})
endforeach()
string(APPEND qrc "</qresource>\n</RCC>\n")
file(CONFIGURE OUTPUT ${QWZ_EVAL_GEN}/evaluation.qrc CONTENT "${qrc}")

add_custom_command(
  OUTPUT ${QWZ_EVAL_GEN}/qrc_evaluation.cpp
  COMMAND Qt6::rcc --name evaluation --output ${QWZ_EVAL_GEN}/qrc_evaluation.cpp ${QWZ_EVAL_GEN}/evaluation.qrc
  DEPENDS ${QWZ_EVAL_GEN}/evaluation.qrc ${QWZ_EVAL_RESOURCE_DEPS}
  COMMENT "Embedding the evaluation page")
set_source_files_properties(${QWZ_EVAL_GEN}/qrc_evaluation.cpp PROPERTIES
  GENERATED TRUE SKIP_AUTOMOC TRUE SKIP_AUTOUIC TRUE SKIP_AUTORCC TRUE)

add_library(tessaplon_evaluation STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/EvaluationWebserver.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/EvaluationWebserver.h
  ${CMAKE_CURRENT_SOURCE_DIR}/platform/SocketOwner.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/platform/SocketOwner.h
  ${QWZ_EVAL_GEN}/qrc_evaluation.cpp)
target_include_directories(tessaplon_evaluation PUBLIC ${PROJECT_SOURCE_DIR}/app)
target_link_libraries(tessaplon_evaluation PUBLIC
  tessaplon_base Qt6::Core Qt6::Gui Qt6::Network Qt6::HttpServer)
# The server names the service in the page's content security policy.
target_compile_definitions(tessaplon_evaluation PRIVATE QWZ_DDD_PARSER_URL="${QWZ_DDD_PARSER_URL}")

# The evaluation chooser: widgets stay out of the server library.
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/Evaluation.cpp)
  add_library(tessaplon_evaluation_ui STATIC
    ${CMAKE_CURRENT_SOURCE_DIR}/Evaluation.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/Evaluation.h
    ${CMAKE_CURRENT_SOURCE_DIR}/forms/evaluation.ui)
  target_include_directories(tessaplon_evaluation_ui PUBLIC ${PROJECT_SOURCE_DIR}/app)
  target_link_libraries(tessaplon_evaluation_ui PUBLIC tessaplon_base Qt6::Widgets)
endif()
