target_sources(ostrax PRIVATE ${CMAKE_CURRENT_LIST_DIR}/version.cpp)
