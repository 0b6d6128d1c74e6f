# Wycheproof ML-DSA files (signing from seed, verification).
vl_vector_family(SOURCES mldsa_wycheproof.cpp LIBS vl::pq)
if(VL_VECTOR_FAMILY_ADDED)
  vl_vector_test(NAME mldsa_wycheproof FILES
    ${VL_VECTORS_DIR}/ml-dsa-44/wycheproof/mldsa_44_sign_seed_test.json)
endif()
if(VL_VECTOR_FAMILY_ADDED)
  # The verification schema (mldsa_verify_schema.json), on a fixture made from the ACVP sigVer
  # cases with refused key, context and signature lengths added.
  vl_vector_test(NAME mldsa_wycheproof_verify FILES
    ${CMAKE_CURRENT_LIST_DIR}/fixtures/mldsa_44_verify_fixture.json)
endif()
