# The public web PKI roots the outbound HTTP client trusts, compiled into the executable from
# Mozilla's root store as Debian ships it (not the machine's configured store).
set(VELK_MOZILLA_ROOTS_DIR "/usr/share/ca-certificates/mozilla" CACHE PATH "Mozilla root certificates (PEM files)")
file(GLOB VELK_MOZILLA_ROOTS "${VELK_MOZILLA_ROOTS_DIR}/*.crt")
list(SORT VELK_MOZILLA_ROOTS)
list(LENGTH VELK_MOZILLA_ROOTS VELK_MOZILLA_ROOT_COUNT)
if(VELK_MOZILLA_ROOT_COUNT EQUAL 0)
  message(FATAL_ERROR "no root certificates in ${VELK_MOZILLA_ROOTS_DIR} (install ca-certificates)")
endif()
set(VELK_TRUST_ANCHORS_INC "${CMAKE_BINARY_DIR}/generated/velk_trust_anchors.inc")
set(_anchors "")
foreach(crt ${VELK_MOZILLA_ROOTS})
  file(READ ${crt} _pem)
  string(APPEND _anchors "R\"VELKPEM(${_pem})VELKPEM\"\n")
endforeach()
file(WRITE "${VELK_TRUST_ANCHORS_INC}.tmp"
  "// Generated from ${VELK_MOZILLA_ROOTS_DIR}: ${VELK_MOZILLA_ROOT_COUNT} roots.\n"
  "static constexpr unsigned kTrustAnchorCount = ${VELK_MOZILLA_ROOT_COUNT};\n"
  "static constexpr const char kTrustAnchorsPem[] =\n${_anchors};\n")
file(COPY_FILE "${VELK_TRUST_ANCHORS_INC}.tmp" "${VELK_TRUST_ANCHORS_INC}" ONLY_IF_DIFFERENT)
