# Layer libraries. Each layer lists the layers it may use; a source or header of a layer that
# includes a header of any other layer (or Asio/Beast, in the layers that must stay free of them)
# stops the configure step with the offending line. The checks are in cmake/include_check.cmake.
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
# util's task scope core and its awaitable (the coroutine rule) are the parts of util built on
# Asio, for the layers above that run coroutines (tunnel, daemon): no other layer kept free of Asio
# includes them. The core compiles alone.
set(VELK_UTIL_ASIO_FILE "util/(task_scope_core|awaitable)")
set(VELK_LAYER_util_ALONE "/task_scope_core\\.cpp$")
# The kernel's TCP header, whose tcp_info reports what a peer acknowledged, clashes with libc's,
# which other platform files include: it compiles alone.
set(VELK_LAYER_platform_ALONE "/tcp_send_queue_linux\\.cpp$")
# Each of these files instantiates one Beast stream type (the plain and TLS WebSocket, HTTP and
# peer sockets, split by operation): 10-50 CPU seconds each, so they compile alone, not batched.
# The client dial's files each instantiate a handshake over one stream type.
set(VELK_LAYER_ws_client_ALONE "/(connect|dial_plain|dial_tls)\\.cpp$")
set(VELK_LAYER_daemon_ALONE "/(ws|http_serve|peer_socket|adoption_probe)_(plain|tls)[a-z_]*\\.cpp$|/identify_(ws|https)\\.cpp$")
# The generated codec's files are large: batches of eight took up to 60 CPU seconds.
set(VELK_LAYER_wire_BATCH 5)
# The daemon library's folders, lowest first: a base (core, config, db), the transport (net below
# rpc), the domains, the cluster, and app on top. Each names the folders it may include; a source or
# header that includes a header of any other folder stops the configure step (and the build) with
# the offending line. A sub-folder is a folder of its own: the cluster's are, lowest first, its peer
# transport, the node's parts that do not know the node, the state pieces the node reads, the node,
# then cluster/ itself (the module and the bridge to the daemon) and cluster/admin above it; none
# may include one above it. A folder of src/daemon, at any depth, that is not listed stops it too.
set(VELK_DAEMON_FOLDERS core config db net rpc pty agent_docs host projects projects/git sessions agents
    agents/openrouter agents/skills agents/models notifications ssh notes metrics migration service update tasks
    chats teams discovery background cluster/transport cluster/parts cluster/state cluster/node cluster cluster/admin
    tunnel_link app)
set(VELK_DAEMON_core_USES "")
set(VELK_DAEMON_config_USES core)
set(VELK_DAEMON_db_USES core)
set(VELK_DAEMON_net_USES core config)
set(VELK_DAEMON_rpc_USES core config net)
set(VELK_DAEMON_pty_USES core)
set(VELK_DAEMON_agent_docs_USES core config db rpc)
set(VELK_DAEMON_host_USES core config db net rpc)
set(VELK_DAEMON_projects_USES core config db rpc agent_docs host)
set(VELK_DAEMON_projects/git_USES core config db rpc agent_docs projects)
set(VELK_DAEMON_sessions_USES core config db rpc pty projects projects/git)
set(VELK_DAEMON_agents_USES core config rpc agent_docs host projects sessions)
set(VELK_DAEMON_agents/openrouter_USES core config rpc agent_docs sessions)
set(VELK_DAEMON_agents/skills_USES core agents/openrouter)
set(VELK_DAEMON_agents/models_USES core config rpc projects/git)
set(VELK_DAEMON_notifications_USES core config db sessions)
set(VELK_DAEMON_ssh_USES core config db rpc sessions)
set(VELK_DAEMON_notes_USES core config rpc host)
set(VELK_DAEMON_metrics_USES core net rpc sessions)
set(VELK_DAEMON_migration_USES core config)
set(VELK_DAEMON_service_USES core rpc)
set(VELK_DAEMON_update_USES core config net rpc migration service)
set(VELK_DAEMON_tasks_USES core config db rpc sessions notifications)
set(VELK_DAEMON_chats_USES core config db rpc agent_docs host projects projects/git sessions agents notes)
set(VELK_DAEMON_teams_USES core config db rpc projects projects/git sessions agents agents/skills agents/models)
set(VELK_DAEMON_discovery_USES core config net rpc host)
set(VELK_DAEMON_background_USES core config db host sessions notifications)
set(VELK_DAEMON_cluster/transport_USES core db net rpc)
set(VELK_DAEMON_cluster/parts_USES core config rpc cluster/transport)
set(VELK_DAEMON_cluster/state_USES core config db host cluster/parts)
set(VELK_DAEMON_cluster/node_USES core config rpc cluster/transport cluster/parts cluster/state)
set(VELK_DAEMON_cluster_USES core config rpc host sessions metrics update cluster/transport cluster/parts cluster/state
    cluster/node)
set(VELK_DAEMON_cluster/admin_USES core config rpc host sessions metrics update cluster/parts cluster/state cluster/node
    cluster)
set(VELK_DAEMON_tunnel_link_USES core config net rpc service cluster/transport cluster/state cluster/node cluster)
set(VELK_DAEMON_app_USES core config db net rpc agent_docs host projects projects/git sessions agents
    agents/openrouter agents/skills agents/models notifications ssh notes metrics migration service update tasks chats
    teams discovery background cluster/transport cluster/parts cluster/state cluster/node cluster cluster/admin
    tunnel_link)
# What follows builds the libraries; `cmake -P cmake/include_check.cmake` reads only the lists above.
if(CMAKE_SCRIPT_MODE_FILE)
  return()
endif()
set(VELK_SOURCE_DIR ${CMAKE_SOURCE_DIR})
include(${CMAKE_CURRENT_LIST_DIR}/include_check.cmake)

# Of the files compiled alone, the ones that only set connections up (peer dials and accepts, a
# client's WebSocket accept over TLS, the adoption probe): Beast's handshakes over coroutines cost
# 50-75 CPU seconds each at -O2 and run once per link, so they are built at -O1. Reading and
# writing frames are compiled apart, at full optimisation.
set(VELK_SETUP_ONLY
  ${CMAKE_SOURCE_DIR}/src/daemon/net/ws_tls.cpp
  ${CMAKE_SOURCE_DIR}/src/ws_client/connect.cpp
  ${CMAKE_SOURCE_DIR}/src/ws_client/dial_plain.cpp
  ${CMAKE_SOURCE_DIR}/src/ws_client/dial_tls.cpp
  ${CMAKE_SOURCE_DIR}/src/daemon/cluster/transport/peer_socket_plain.cpp
  ${CMAKE_SOURCE_DIR}/src/daemon/cluster/transport/peer_socket_tls.cpp
  ${CMAKE_SOURCE_DIR}/src/daemon/cluster/transport/peer_socket_tls_accept.cpp
  ${CMAKE_SOURCE_DIR}/src/daemon/cluster/transport/peer_socket_tls_upgrade.cpp
  ${CMAKE_SOURCE_DIR}/src/daemon/cluster/admin/adoption_probe_tls.cpp)
set_source_files_properties(${VELK_SETUP_ONLY} PROPERTIES COMPILE_OPTIONS -O1)

# velk_layer(name [extra sources...]): the static library velk_<name> from src/<name>/ (without
# the executables' main.cpp files), linked to the layers it may use, with src/<name>/pch.hpp.
function(velk_layer layer)
  velk_check_layer(${layer})
  if(layer STREQUAL "daemon")
    velk_check_daemon_folders()
  endif()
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

# The checks again at build time, whenever a source or the lists change: an include added to a file
# that already existed reruns no configure step. Whatever builds velkd waits for them.
function(velk_include_check_at_build)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*.cpp ${CMAKE_SOURCE_DIR}/src/*.hpp)
  set(stamp ${CMAKE_BINARY_DIR}/include_check.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DVELK_SOURCE_DIR=${CMAKE_SOURCE_DIR} -DVELK_STAMP=${stamp}
            -P ${CMAKE_SOURCE_DIR}/cmake/include_check.cmake
    DEPENDS ${sources} ${CMAKE_SOURCE_DIR}/cmake/layers.cmake ${CMAKE_SOURCE_DIR}/cmake/include_check.cmake
    COMMENT "Checking the includes between layers and between the daemon's folders"
    VERBATIM)
  add_custom_target(velk_include_check ALL DEPENDS ${stamp})
  set_property(TARGET velkd APPEND PROPERTY LINK_DEPENDS ${stamp})
endfunction()
