# The window's resources: the string table (plain C++, built always) and the
# form layout, which the form's library compiles with uic. Included from
# app/CMakeLists.txt.
add_library(kvl_string_table STATIC ${PROJECT_SOURCE_DIR}/resources/string_table.cpp)
target_include_directories(kvl_string_table PUBLIC ${PROJECT_SOURCE_DIR})

set(KVL5140_MAIN_FORM_UI ${PROJECT_SOURCE_DIR}/resources/main_form.ui)
