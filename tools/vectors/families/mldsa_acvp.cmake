# NIST ACVP ML-DSA keyGen and sigVer files (sigVer given as its prompt.json).
vl_vector_family(SOURCES mldsa_acvp.cpp LIBS vl::pq)
if(VL_VECTOR_FAMILY_ADDED)
  vl_vector_test(NAME mldsa_acvp FILES
    ${VL_VECTORS_DIR}/ml-dsa-44/acvp/ML-DSA-keyGen-FIPS204/internalProjection.json
    ${VL_VECTORS_DIR}/ml-dsa-44/acvp/ML-DSA-sigVer-FIPS204/prompt.json)
endif()
if(VL_VECTOR_FAMILY_ADDED)
  # The internal interface (M' given, and external mu) and the skipped groups, on a fixture
  # made from Wycheproof signatures.
  vl_vector_test(NAME mldsa_acvp_internal FILES
    ${CMAKE_CURRENT_LIST_DIR}/fixtures/ML-DSA-sigVer-internal/prompt.json)
endif()
