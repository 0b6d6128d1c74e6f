# Wycheproof ML-KEM files (keygen from seed, encaps, semi-expanded decaps, decaps from seed).
vl_vector_family(SOURCES mlkem_wycheproof.cpp LIBS vl::pq)
if(VL_VECTOR_FAMILY_ADDED)
  vl_vector_test(NAME mlkem_wycheproof FILES
    ${VL_VECTORS_DIR}/ml-kem-768/wycheproof/mlkem_768_keygen_seed_test.json
    ${VL_VECTORS_DIR}/ml-kem-768/wycheproof/mlkem_768_encaps_test.json
    ${VL_VECTORS_DIR}/ml-kem-768/wycheproof/mlkem_768_semi_expanded_decaps_test.json)
endif()
if(VL_VECTOR_FAMILY_ADDED)
  # The decapsulation-from-seed schema (mlkem_test_schema.json), on a fixture made from the
  # Wycheproof seeds with an independent implementation.
  vl_vector_test(NAME mlkem_wycheproof_decaps_seed FILES
    ${CMAKE_CURRENT_LIST_DIR}/fixtures/mlkem_768_decaps_seed_fixture.json)
endif()
