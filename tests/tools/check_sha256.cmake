# cmake -DARCHIVE=FILE -DEXPECTED=HEX -P check_sha256.cmake: fails unless FILE's
# SHA-256 is HEX.
file(SHA256 "${ARCHIVE}" actual)
if(NOT actual STREQUAL EXPECTED)
  message(FATAL_ERROR "SHA-256 of ${ARCHIVE} is ${actual}, expected ${EXPECTED}")
endif()
