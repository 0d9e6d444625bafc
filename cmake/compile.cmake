# How every part is compiled: the project, and the Python module when pip builds it on its own.
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE Release)
endif()

# The axis line must land on the same pixels everywhere: no fused multiply-add.
add_compile_options(-Wall -Wextra -Wpedantic -ffp-contract=off)
