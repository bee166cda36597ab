# Wire types and codec generated from src/wire/schema/*.wire into the build tree.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
# The generated code is laid out as the tree's own is.
find_program(VELK_CLANG_FORMAT clang-format REQUIRED)

file(GLOB VELK_WIRE_SCHEMAS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/wire/schema/*.wire)
set(VELK_WIRE_GENERATOR ${CMAKE_SOURCE_DIR}/scripts/gen_wire.py)
file(GLOB VELK_WIRE_GENERATOR_PARTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/scripts/wire_*.py)
set(VELK_WIRE_OUT ${CMAKE_BINARY_DIR}/generated/wire)
# The generated file list depends on the schemas' size, so a schema edit re-runs the configure step.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VELK_WIRE_SCHEMAS} ${VELK_WIRE_GENERATOR}
  ${VELK_WIRE_GENERATOR_PARTS})

execute_process(
  COMMAND ${Python3_EXECUTABLE} ${VELK_WIRE_GENERATOR} --list ${VELK_WIRE_SCHEMAS}
  OUTPUT_VARIABLE VELK_WIRE_OUTPUT_NAMES
  OUTPUT_STRIP_TRAILING_WHITESPACE
  COMMAND_ERROR_IS_FATAL ANY)
set(VELK_WIRE_OUTPUTS "")
set(VELK_WIRE_SOURCES "")
foreach(name ${VELK_WIRE_OUTPUT_NAMES})
  list(APPEND VELK_WIRE_OUTPUTS ${VELK_WIRE_OUT}/${name})
  if(name MATCHES "\\.cpp$")
    list(APPEND VELK_WIRE_SOURCES ${VELK_WIRE_OUT}/${name})
  endif()
endforeach()

add_custom_command(
  OUTPUT ${VELK_WIRE_OUTPUTS}
  COMMAND ${Python3_EXECUTABLE} ${VELK_WIRE_GENERATOR} --clang-format ${VELK_CLANG_FORMAT} --out ${VELK_WIRE_OUT}
          ${VELK_WIRE_SCHEMAS}
  DEPENDS ${VELK_WIRE_SCHEMAS} ${VELK_WIRE_GENERATOR} ${VELK_WIRE_GENERATOR_PARTS} ${CMAKE_SOURCE_DIR}/.clang-format
  COMMENT "Generating the wire codec"
  VERBATIM)
