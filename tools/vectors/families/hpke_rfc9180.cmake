# RFC 9180 appendix A.1, transcribed to JSON.
vl_vector_family(SOURCES hpke_rfc9180.cpp LIBS vl_mls_vectors)
if(VL_VECTOR_FAMILY_ADDED)
  vl_vector_test(NAME hpke_rfc9180 FILES
    ${VL_VECTORS_DIR}/hpke/rfc9180-A.1-dhkem-x25519-sha256-hkdf-sha256-aes128gcm.json)
endif()
