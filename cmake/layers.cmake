# Layer libraries. Each layer lists the layers it may use; a source or header of a layer that
# includes a header of any other layer (or Asio/Beast, in the layers that must stay free of them)
# stops the configure step with the offending line.
set(VELK_LAYERS util platform wire term tunnel replication ws_client daemon)
set(VELK_LAYER_util_USES "")
set(VELK_LAYER_platform_USES util)
set(VELK_LAYER_wire_USES util)
set(VELK_LAYER_term_USES util wire)
set(VELK_LAYER_tunnel_USES util platform)
set(VELK_LAYER_replication_USES util platform wire)
set(VELK_LAYER_ws_client_USES util)
set(VELK_LAYER_daemon_USES util platform wire term tunnel replication ws_client)
set(VELK_LAYERS_WITHOUT_ASIO util platform wire term replication)
# Each of these files instantiates one Beast stream type (the plain and TLS WebSocket, HTTP and
# peer sockets, split by operation): 10-50 CPU seconds each, so they compile alone, not batched.
# The client dial's files each instantiate a handshake over one stream type.
set(VELK_LAYER_ws_client_ALONE "/(connect|dial_plain|dial_tls)\\.cpp$")
set(VELK_LAYER_daemon_ALONE "/(ws|http_serve|peer_socket|adoption_probe)_(plain|tls)[a-z_]*\\.cpp$|/identify_(ws|https)\\.cpp$")
# The generated codec's files are large: batches of eight took up to 60 CPU seconds.
set(VELK_LAYER_wire_BATCH 5)
# Of those, the ones that only set connections up (peer dials and accepts, the adoption probe):
# Beast's handshakes over coroutines cost 50-75 CPU seconds each at -O2 and run once per link, so
# they are built at -O1. Reading and writing frames are compiled apart, at full optimisation.
set(VELK_SETUP_ONLY
  ${CMAKE_SOURCE_DIR}/src/ws_client/connect.cpp
  ${CMAKE_SOURCE_DIR}/src/ws_client/dial_plain.cpp
  ${CMAKE_SOURCE_DIR}/src/ws_client/dial_tls.cpp
  ${CMAKE_SOURCE_DIR}/src/daemon/cluster/peer_socket_plain.cpp
  ${CMAKE_SOURCE_DIR}/src/daemon/cluster/peer_socket_tls.cpp
  ${CMAKE_SOURCE_DIR}/src/daemon/cluster/peer_socket_tls_accept.cpp
  ${CMAKE_SOURCE_DIR}/src/daemon/cluster/admin/adoption_probe_tls.cpp)
set_source_files_properties(${VELK_SETUP_ONLY} PROPERTIES COMPILE_OPTIONS -O1)

function(velk_check_layer layer)
  set(forbidden "")
  foreach(other ${VELK_LAYERS})
    if(NOT other STREQUAL layer AND NOT other IN_LIST VELK_LAYER_${layer}_USES)
      list(APPEND forbidden "${other}")
    endif()
  endforeach()
  list(JOIN forbidden "|" forbidden_re)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/src/${layer}/*.cpp ${CMAKE_SOURCE_DIR}/src/${layer}/*.hpp)
  foreach(file ${files})
    file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include")
    foreach(line ${includes})
      if(line MATCHES "\"(${forbidden_re})/")
        message(FATAL_ERROR "${file}: the ${layer} layer may not include ${line}")
      endif()
      if(layer IN_LIST VELK_LAYERS_WITHOUT_ASIO AND line MATCHES "<boost/(asio|beast)")
        message(FATAL_ERROR "${file}: the ${layer} layer stays free of Asio and Beast: ${line}")
      endif()
    endforeach()
  endforeach()
endfunction()

# velk_layer(name [extra sources...]): the static library velk_<name> from src/<name>/ (without
# the executables' main.cpp files), linked to the layers it may use, with src/<name>/pch.hpp.
function(velk_layer layer)
  velk_check_layer(${layer})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${layer}/*.cpp)
  list(FILTER sources EXCLUDE REGEX ".*/(main|heap_allocator)\\.cpp$")
  add_library(velk_${layer} STATIC ${sources} ${ARGN})
  foreach(used ${VELK_LAYER_${layer}_USES})
    target_link_libraries(velk_${layer} PUBLIC velk_${used})
  endforeach()
  target_precompile_headers(velk_${layer} PRIVATE ${CMAKE_SOURCE_DIR}/src/${layer}/pch.hpp)
  if(NOT DEFINED VELK_LAYER_${layer}_BATCH)
    set(VELK_LAYER_${layer}_BATCH 8)
  endif()
  velk_unity(velk_${layer} ${VELK_LAYER_${layer}_BATCH} "${VELK_LAYER_${layer}_ALONE}")
endfunction()
